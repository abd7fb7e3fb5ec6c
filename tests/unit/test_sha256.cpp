// SHA-256 against the published test vectors, across every block boundary.
#include <gtest/gtest.h>

#include <string>

#include "crypt/Sha256.h"

namespace {

TEST(Sha256, KnownDigests)
{
    struct Case {
        std::string strInput;
        const char* pszDigest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Only the length is printed on failure, since one of the inputs is a million characters long.
    for (const auto& c : cases)
        EXPECT_EQ(CSha256::Hex(c.strInput.data(), c.strInput.size()), c.pszDigest) << c.strInput.size();
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole)
{
    std::string s;
    // The multiplier 7 is odd, so the bytes repeat only after 256 steps. Neighbouring 64-byte
    // blocks differ, and a block that was lost or swapped would change the digest.
    for (int i = 0; i < 300; ++i) s += static_cast<char>(i * 7);
    // Padding takes at least 9 bytes, so 55 is the most that fits one block with it. 63, 64 and 65
    // lie around a full block, and 129 is two blocks with one byte left over.
    for (size_t nPiece : {1u, 3u, 55u, 63u, 64u, 65u, 129u}) {
        CSha256 sha;
        // The last piece is cut to what remains: 300 bytes in pieces of 129 go in as 129, 129 and
        // 42.
        for (size_t i = 0; i < s.size(); i += nPiece) sha.Update(s.data() + i, std::min(nPiece, s.size() - i));
        uint8_t aby[32];
        sha.Final(aby);
        CSha256 whole;
        whole.Update(s.data(), s.size());
        uint8_t abyWhole[32];
        whole.Final(abyWhole);
        EXPECT_EQ(std::string(aby, aby + 32), std::string(abyWhole, abyWhole + 32)) << nPiece;
    }
}

}  // namespace
