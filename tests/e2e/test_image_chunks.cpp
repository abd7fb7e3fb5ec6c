// An image upload whose data packets carry a byte or two less than their
// chunk: the chunk number takes two of the bytes a packet carries, so a
// length check that forgets it lets such a chunk through, padded from
// whatever the buffer held.
#include <gtest/gtest.h>

#include <vector>

#include "PtyPeer.h"
#include "protocol/Communication.h"

namespace {

// An image data packet: chunk number, then the pixels.
Bytes Chunk(int k, size_t nPixels)
{
    Bytes d(nPixels + 2, static_cast<uint8_t>(0x40 + k));
    d[0] = static_cast<uint8_t>(k);
    d[1] = 0;
    return d;
}

// 32 x 32 = 1024 pixels: chunks of 496, 496 and 32.
PtyPeer::Handler ImageOf32x32(int nShortChunk, size_t nShortBy)
{
    return [=](const Bytes& p) {
        if (CodeOf(p) != CMD_UP_IMAGE) return MakeResponse(CodeOf(p), 0);
        Bytes out = MakeResponse(CMD_UP_IMAGE, 0, {32, 0, 32, 0});
        const size_t sizes[] = {496, 496, 32};
        for (int k = 0; k < 3; ++k)
            out = Concat({out, MakeResponseData(CMD_UP_IMAGE, 0, Chunk(k, sizes[k] - (k == nShortChunk ? nShortBy : 0)))});
        return out;
    };
}

TEST(ImageChunks, AChunkShortByAByteOrTwoFailsTheUpload)
{
    PtyPeer peer;
    CCommunication comm;
    ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, peer.Path(), 4, 0, 0), 0);

    // The whole image comes through, so the cases below fail for their chunk alone.
    peer.SetHandler(ImageOf32x32(-1, 0));
    std::vector<uint8_t> image(1024, 0xEE);
    int w = -1, h = -1;
    ASSERT_EQ(comm.UpImage(0, image.data(), &w, &h, 1024), 0);
    EXPECT_EQ(image[0], 0x40);
    EXPECT_EQ(image[1023], 0x42);

    const struct {
        const char* name;
        int nChunk;
        size_t nShortBy;
    } cases[] = {
        {"first chunk one byte short", 0, 1},
        {"first chunk two bytes short", 0, 2},
        {"last chunk one byte short", 2, 1},
        {"last chunk two bytes short", 2, 2},
    };
    for (const auto& c : cases) {
        peer.SetHandler(ImageOf32x32(c.nChunk, c.nShortBy));
        std::vector<uint8_t> dest(1024, 0xEE);
        w = h = -1;
        EXPECT_EQ(comm.UpImage(0, dest.data(), &w, &h, 1024), RES_COMM_FAIL) << c.name;
        EXPECT_EQ(dest, std::vector<uint8_t>(1024, 0xEE)) << c.name;
        EXPECT_EQ(w, -1) << c.name;
        EXPECT_EQ(h, -1) << c.name;
        // what the module still sent is dropped: the next exchange is clean
        peer.SetHandler([](const Bytes& p) { return MakeResponse(CodeOf(p), 0); });
        EXPECT_EQ(comm.TestConnection(), 0) << c.name;
    }
    comm.Disconnect();
}

}  // namespace
