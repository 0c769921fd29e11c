// The container reader: DecryptStreamHeader reads and opens a container's
// header, and the plaintext reader it answers (decryptReader) is a
// ByteSource over the content, opening one chunk frame at a time. It opens
// each chunk from the views its source lends (ByteSource::Lend), straight
// into the caller's buffer when the chunk fits there, otherwise into a
// plaintext buffer of its own. It holds that one chunk's plaintext, and a
// source that does not lend by itself holds at most one sealed chunk,
// whatever the content's size. It hands out a chunk's plaintext only after
// the chunk's tag has been verified.
// Thread-safety: a reader belongs to one thread; another thread may make the
// underlying source fail (close a response) to abort it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"
#include "crypto/chunk_sealer.h"
#include "crypto/content_key.h"
#include "crypto/file_metadata.h"

namespace velmorin {

struct DecryptedStream;
Result<DecryptedStream> DecryptStreamHeaderWithKey(ByteSource& source,
                                                   const KeyForSalt& key_for_salt);

// The plaintext of a container, positioned at its first frame. Read answers
// the content's bytes and then 0 (the end) once the final frame's plaintext
// is used up. It never reads past the final frame and never closes its
// source, which must outlive it.
// Read errors: StreamCorruptError() when the stream stops at a frame
// boundary before the final frame, a frame is incomplete, its length exceeds
// kMaxSealedChunkSize, or it fails authentication (plaintext of all earlier
// chunks has been delivered by then); a failure of the source itself while
// reading a frame's length field is answered unchanged. After a failure
// every later Read answers the same error.
class decryptReader : public ByteSource {
 public:
  decryptReader(const decryptReader&) = delete;
  decryptReader& operator=(const decryptReader&) = delete;
  ~decryptReader() override;

  // Copies up to buf.size() plaintext bytes into `buf`; 0 only at the end
  // (or for an empty `buf`).
  Result<size_t> Read(std::span<uint8_t> buf) override;

  // The record from the container's header.
  const FileMetadata& metadata() const { return metadata_; }

  // Plaintext bytes handed out so far.
  int64_t PlaintextDelivered() const { return delivered_; }

  // True once a frame with the final flag has been opened; its plaintext may
  // still be waiting to be read.
  bool FinalFrameSeen() const { return finished_; }

 private:
  friend Result<DecryptedStream> DecryptStreamHeaderWithKey(ByteSource& source,
                                                            const KeyForSalt& key_for_salt);
  decryptReader(ByteSource& src, ChunkSealer gcm, const NoncePrefix& base_nonce,
                FileMetadata metadata);

  // Reads and opens the next frame: into `caller_buf` when the chunk's
  // plaintext is not empty and fits there (answers its size), otherwise into
  // buf_ (answers 0).
  Result<size_t> OpenNextFrame(std::span<uint8_t> caller_buf);
  // Opens the sealed chunk that follows a frame header, as long as `out`
  // plus a tag, from src_ into `out`. Answers StreamCorruptError() when the
  // source ends or fails within it or it fails authentication; `out` is
  // wiped then.
  Status OpenChunk(const Nonce& nonce, std::span<uint8_t> out);

  ByteSource& src_;
  ChunkSealer gcm_;
  NoncePrefix baseNonce_;
  uint64_t chunkIndex_ = 0;   // index of the next frame; past 2^32 - 1 nothing is valid
  std::vector<uint8_t> buf_;  // capacity kChunkSize; holds bufLen_ bytes of plaintext
  size_t bufLen_ = 0;
  size_t bufPos_ = 0;
  bool finished_ = false;

  FileMetadata metadata_;
  int64_t delivered_ = 0;
  Status failure_;
};

// The record and the plaintext reader of one container.
struct DecryptedStream {
  FileMetadata metadata;
  std::unique_ptr<decryptReader> reader;
};

// Reads the header of the container in `source`, from the magic up to and
// including the nonce prefix and nothing more, and opens its metadata block
// with the key deriveKey(code, salt).
// Errors: InvalidFormatError() when the stream ends or fails within the
// header or the magic is wrong; UnsupportedVersionError(v) for a version
// byte v other than 1; WrongCodeError() when the metadata block fails
// authentication (before any frame is read); StreamCorruptError() when the
// metadata is not the record's JSON.
Result<DecryptedStream> DecryptStreamHeader(ByteSource& source, std::string_view code);

// As DecryptStreamHeader, with the content key taken from `key_for_salt` for
// the container's salt.
Result<DecryptedStream> DecryptStreamHeaderWithKey(ByteSource& source,
                                                   const KeyForSalt& key_for_salt);

}  // namespace velmorin
