#include "crypto/container_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/container_format.h"
#include "crypto/pickup_key.h"
#include "crypto/secure_wipe.h"

namespace velmorin {

namespace {

// Reads exactly out.size() bytes. A source that ends early or fails answers
// `error`.
Status ReadExactly(ByteSource& source, std::span<uint8_t> out, const Status& error) {
  Result<size_t> n = ReadFull(source, out);
  if (!n.ok() || *n != out.size()) return error;
  return Status::Ok();
}

uint32_t GetBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

decryptReader::decryptReader(ByteSource& src, ChunkSealer gcm, const NoncePrefix& base_nonce,
                             FileMetadata metadata)
    : src_(src),
      gcm_(std::move(gcm)),
      baseNonce_(base_nonce),
      buf_(kChunkSize),
      metadata_(std::move(metadata)) {}

decryptReader::~decryptReader() = default;

Result<size_t> decryptReader::Read(std::span<uint8_t> buf) {
  if (!failure_.ok()) return failure_;
  if (buf.empty()) return size_t{0};
  // An empty chunk that is not final is no end: go on to the next frame, so
  // that 0 is answered only at the real end.
  while (bufPos_ == bufLen_) {
    if (finished_) return size_t{0};
    Result<size_t> direct = OpenNextFrame(buf);
    if (!direct.ok()) {
      failure_ = direct.status();
      return failure_;
    }
    if (*direct > 0) {
      delivered_ += static_cast<int64_t>(*direct);
      return *direct;
    }
  }
  const size_t n = std::min(buf.size(), bufLen_ - bufPos_);
  std::memcpy(buf.data(), buf_.data() + bufPos_, n);
  bufPos_ += n;
  delivered_ += static_cast<int64_t>(n);
  return n;
}

Result<size_t> decryptReader::OpenNextFrame(std::span<uint8_t> caller_buf) {
  if (chunkIndex_ > std::numeric_limits<uint32_t>::max()) return StreamCorruptError();

  uint8_t header[kFrameHeaderSize] = {};
  Result<size_t> got = ReadFull(src_, std::span<uint8_t>(header, 4));
  if (!got.ok()) return got.status();          // the source's own failure, unchanged
  if (*got != 4) return StreamCorruptError();  // ended at the frame boundary or within L
  const uint32_t sealed_size = GetBigEndian32(header);
  // A writer never makes a larger frame; refusing it bounds what a hostile
  // stream can make this reader allocate or read.
  if (sealed_size > kMaxSealedChunkSize || sealed_size < kTagSize) return StreamCorruptError();
  RETURN_IF_ERROR(ReadExactly(src_, std::span<uint8_t>(header + 4, 1), StreamCorruptError()));
  const bool final = header[4] == kFinalFlag;
  const size_t text_size = sealed_size - kTagSize;
  // A chunk that fits the caller's buffer is opened straight into it, which
  // saves a copy; OpenChunk wipes it again when the chunk fails, so the
  // caller never receives unauthenticated plaintext.
  const bool direct = text_size > 0 && text_size <= caller_buf.size();
  const std::span<uint8_t> out =
      direct ? caller_buf.first(text_size) : std::span<uint8_t>(buf_).first(text_size);
  RETURN_IF_ERROR(OpenChunk(ChunkNonce(baseNonce_, static_cast<uint32_t>(chunkIndex_)), out));
  ++chunkIndex_;
  finished_ = final;
  bufLen_ = direct ? 0 : text_size;
  bufPos_ = 0;
  return direct ? text_size : 0;
}

Status decryptReader::OpenChunk(const Nonce& nonce, std::span<uint8_t> out) {
  // The sealed chunk is opened from the views the source lends, piece by
  // piece, without copying it first; only its tag is gathered here.
  size_t opened = 0;
  uint8_t tag[kTagSize];
  size_t tag_size = 0;
  {
    // The whole sealed chunk in one view: opened in one call, which costs
    // the cipher less than the same bytes in pieces. Open wipes `out` when
    // the chunk fails.
    const size_t sealed_size = out.size() + kTagSize;
    Result<std::span<const uint8_t>> lent = src_.Lend(sealed_size);
    if (!lent.ok() || lent->empty()) return StreamCorruptError();
    if (lent->size() >= sealed_size) {
      const bool ok = gcm_.Open(nonce, lent->first(sealed_size), out);
      src_.Consume(sealed_size);
      return ok ? Status::Ok() : StreamCorruptError();
    }
    // Otherwise the view just lent starts the pieces below.
  }
  bool ok = gcm_.BeginOpen(nonce);
  while (ok && tag_size < kTagSize) {
    const size_t want = out.size() - opened + kTagSize - tag_size;
    Result<std::span<const uint8_t>> lent = src_.Lend(want);
    if (!lent.ok() || lent->empty()) {
      ok = false;
      break;
    }
    const std::span<const uint8_t> piece = lent->first(std::min(lent->size(), want));
    const size_t text = std::min(piece.size(), out.size() - opened);
    ok = gcm_.OpenPiece(piece.first(text), out.subspan(opened, text));
    opened += text;
    std::memcpy(tag + tag_size, piece.data() + text, piece.size() - text);
    tag_size += piece.size() - text;
    src_.Consume(piece.size());
  }
  if (ok && gcm_.FinishOpen(tag)) return Status::Ok();
  SecureWipe(out.first(opened));
  return StreamCorruptError();
}

Result<DecryptedStream> DecryptStreamHeaderWithKey(ByteSource& source,
                                                   const KeyForSalt& key_for_salt) {
  const Status& bad_format = InvalidFormatError();

  uint8_t magic[kMagicSize];
  RETURN_IF_ERROR(ReadExactly(source, magic, bad_format));
  if (std::memcmp(magic, kContainerMagic.data(), kMagicSize) != 0) return bad_format;

  uint8_t version = 0;
  RETURN_IF_ERROR(ReadExactly(source, std::span<uint8_t>(&version, 1), bad_format));
  if (version != kContainerVersion) return UnsupportedVersionError(version);

  std::array<uint8_t, kSaltSize> salt;
  RETURN_IF_ERROR(ReadExactly(source, salt, bad_format));
  Nonce metadata_nonce;
  RETURN_IF_ERROR(ReadExactly(source, metadata_nonce, bad_format));
  uint8_t length[kMetadataLengthSize];
  RETURN_IF_ERROR(ReadExactly(source, length, bad_format));
  std::vector<uint8_t> block((size_t{length[0]} << 8) | length[1]);
  RETURN_IF_ERROR(ReadExactly(source, block, bad_format));

  // The costly key derivation runs once the header has proved long enough.
  ASSIGN_OR_RETURN(ChunkSealer gcm, ChunkSealer::Create(key_for_salt(salt)));
  if (block.size() < kTagSize) return WrongCodeError();
  std::string json(block.size() - kTagSize, '\0');
  if (!gcm.Open(metadata_nonce, block, {reinterpret_cast<uint8_t*>(json.data()), json.size()})) {
    return WrongCodeError();
  }
  std::optional<FileMetadata> metadata = ParseFileMetadata(json);
  if (!metadata) return StreamCorruptError();

  NoncePrefix prefix;
  RETURN_IF_ERROR(ReadExactly(source, prefix, bad_format));

  DecryptedStream out{*metadata, nullptr};
  out.reader.reset(new decryptReader(source, std::move(gcm), prefix, std::move(*metadata)));
  return out;
}

Result<DecryptedStream> DecryptStreamHeader(ByteSource& source, std::string_view code) {
  return DecryptStreamHeaderWithKey(
      source, [code](std::span<const uint8_t> salt) { return deriveKey(code, salt); });
}

}  // namespace velmorin
