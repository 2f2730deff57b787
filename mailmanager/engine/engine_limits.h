#pragma once
// Every bound the message engine places on what a message file may make it do.
#include <cstddef>

namespace kovax::engine {

// A header block keeps at most this many bytes; further header lines are still
// read (so offsets stay right) but not kept. Real header blocks are a few KB.
inline constexpr size_t kMaxHeaderBlockBytes = 1024 * 1024;

// Multiparts nested deeper than this are not split further: the part is kept as
// one leaf. Guards the recursion of parsing and of tearing the tree down.
inline constexpr int kMaxMultipartDepth = 64;

// Parts one message's tree holds at most: past it, a multipart makes no more
// children and its last child runs to the multipart's end. Every part costs
// memory, a file and a rendering; no real mail comes near this.
inline constexpr int kMaxMimeParts = 1000;

}  // namespace kovax::engine

namespace kovax::engine {

// message/rfc822 parts nested deeper than this are not opened as messages: they
// are shown and written like any other part. Guards the recursion of rendering.
inline constexpr int kMaxMessageNesting = 32;

}  // namespace kovax::engine

namespace kovax::engine {

// A part file that may not replace a file of its name tries at most this many
// numbered names ("name_2.ext", ...) before it gives up.
inline constexpr int kMaxNumberedFileNames = 10000;

}  // namespace kovax::engine
