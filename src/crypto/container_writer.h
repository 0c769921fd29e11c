// The container writer: encrypts a byte stream into one complete container
// (layout in crypto/container_format.h). It streams and never needs the
// content's size in advance (a chunk is final when the read after it yields
// nothing). Each chunk is sealed from the views the source lends straight
// into a region the sink lends (ByteSource::Lend, ByteSink::Lend), so in
// memory nothing is copied; a source or sink that does not lend by itself
// holds at most one chunk (source) or one frame (sink) in its own buffer,
// whatever the content's size.
// Thread-safety: a call belongs to the thread that makes it; no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"
#include "crypto/chunk_sealer.h"
#include "crypto/content_key.h"
#include "crypto/file_metadata.h"

namespace velmorin {

// Writes one container holding all of `source`'s bytes to `sink`, with the
// record {filename, size, is_dir} as its metadata and a content key from
// deriveKey(code, fresh salt). Salt, metadata nonce and nonce prefix are
// fresh random bytes for every container.
// Errors: a failure of the source (other than its end), of the sink or of
// the random source is answered unchanged, and the writer stops at once; the
// sink then holds an incomplete container, which the caller discards.
// Metadata whose JSON exceeds kMaxMetadataJsonSize bytes is refused with an
// InvalidArgument error before anything is written.
Status EncryptStream(ByteSource& source, ByteSink& sink, std::string_view code,
                     std::string_view filename, int64_t size, bool is_dir);

// As EncryptStream, with the content key taken from `key_for_salt` for the
// salt the writer draws.
Status EncryptStreamWithKey(ByteSource& source, ByteSink& sink, const KeyForSalt& key_for_salt,
                            const FileMetadata& metadata);

// Writes one chunk frame to `sink`: the sealed length L (4 bytes), the final
// flag (1 or 0), then `plaintext` sealed under ChunkNonce(prefix, index).
// `plaintext` holds at most kChunkSize bytes. `frame` is scratch space that
// the caller may reuse from frame to frame.
Status writeChunk(ByteSink& sink, ChunkSealer& gcm,
                  std::span<const uint8_t, kNoncePrefixSize> prefix, uint32_t index, bool final,
                  std::span<const uint8_t> plaintext, std::vector<uint8_t>& frame);

}  // namespace velmorin
