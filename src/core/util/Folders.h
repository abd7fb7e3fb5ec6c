// Backup folders: private to their owner, filled beside the final place and
// moved in when whole, and the rule that a restore stays inside its folder.
#pragma once

#include <string>

namespace files {

// Makes one folder only its owner can use (0700; on Windows owner, SYSTEM
// and Administrators). 0, or the errno (EEXIST when something is there).
int MakePrivateFolder(const std::string& strPath);
// The same for strPath and each missing parent; "" or why not.
std::string MakePrivateFolders(const std::string& strPath);
bool IsFolder(const std::string& strPath);
// '/' everywhere, '\\' too on Windows (elsewhere it may be part of a name).
bool IsPathSeparator(char c);
// The last part of a path, after its last separator.
std::string BaseName(const std::string& strPath);
// What comes before the last separator; "" for a bare name or a root.
std::string ParentFolder(const std::string& strPath);
// A new private folder inside strParent whose name starts with strPrefix;
// "" when none could be made (errno says why).
std::string MakeStagingFolder(const std::string& strParent, const std::string& strPrefix);
// Renames a file over another in the same file system; 0 or the errno.
int MoveFileOver(const std::string& strFrom, const std::string& strTo);
// Removes one file; 0 or the errno (ENOENT when it was not there).
int RemoveFile(const std::string& strPath);
// Removes a folder and the files directly in it.
void RemoveFolderAndFiles(const std::string& strPath);
// Where strPath really leads (links resolved) when that lies inside
// strFolder (resolved too); "" otherwise, with the reason in strWhy.
// strPath made absolute and tidied, without a trailing separator.
std::string FullPath(const std::string& strPath);
std::string ResolveInsideFolder(const std::string& strFolder, const std::string& strPath, std::string& strWhy);

}  // namespace files
