#include "crypto/container_writer.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <string>

#include "crypto/container_format.h"
#include "crypto/pickup_key.h"
#include "crypto/random_bytes.h"

namespace velmorin {

namespace {

void PutBigEndian32(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Builds the header, magic to nonce prefix, with the metadata sealed under a
// key for a fresh salt; answers the sealer for the chunks and the prefix.
Status BuildHeader(const KeyForSalt& key_for_salt, std::string_view json,
                   std::vector<uint8_t>& header, std::optional<ChunkSealer>& gcm,
                   NoncePrefix& prefix) {
  const size_t block_size = json.size() + kTagSize;
  header.assign(kHeaderFixedSize + block_size, 0);
  uint8_t* p = header.data();
  std::copy(kContainerMagic.begin(), kContainerMagic.end(), p);
  p += kMagicSize;
  *p++ = kContainerVersion;

  std::span<uint8_t, kSaltSize> salt(p, kSaltSize);
  RETURN_IF_ERROR(RandomBytes(salt));
  p += kSaltSize;
  ASSIGN_OR_RETURN(gcm, ChunkSealer::Create(key_for_salt(salt)));

  std::span<uint8_t, kNonceSize> nonce(p, kNonceSize);
  RETURN_IF_ERROR(RandomBytes(nonce));
  p += kNonceSize;
  *p++ = static_cast<uint8_t>(block_size >> 8);
  *p++ = static_cast<uint8_t>(block_size);
  RETURN_IF_ERROR(gcm->Seal(nonce, {reinterpret_cast<const uint8_t*>(json.data()), json.size()},
                            {p, block_size}));
  p += block_size;

  RETURN_IF_ERROR(RandomBytes(prefix));
  std::copy(prefix.begin(), prefix.end(), p);
  return Status::Ok();
}

}  // namespace

Status writeChunk(ByteSink& sink, ChunkSealer& gcm,
                  std::span<const uint8_t, kNoncePrefixSize> prefix, uint32_t index, bool final,
                  std::span<const uint8_t> plaintext, std::vector<uint8_t>& frame) {
  assert(plaintext.size() <= kChunkSize);
  const size_t sealed_size = plaintext.size() + kTagSize;
  frame.resize(kFrameHeaderSize + sealed_size);
  PutBigEndian32(static_cast<uint32_t>(sealed_size), frame.data());
  frame[4] = final ? kFinalFlag : 0;
  RETURN_IF_ERROR(gcm.Seal(ChunkNonce(prefix, index), plaintext,
                           std::span<uint8_t>(frame).subspan(kFrameHeaderSize)));
  return sink.Write(frame);
}

Status EncryptStreamWithKey(ByteSource& source, ByteSink& sink, const KeyForSalt& key_for_salt,
                            const FileMetadata& metadata) {
  const std::string json = MarshalFileMetadata(metadata);
  if (json.size() > kMaxMetadataJsonSize) {
    return InvalidArgumentError(
        "metadata too large for the container: " + std::to_string(json.size()) +
        " bytes of JSON, at most " + std::to_string(kMaxMetadataJsonSize));
  }

  std::vector<uint8_t> header;
  std::optional<ChunkSealer> gcm;
  NoncePrefix prefix;
  RETURN_IF_ERROR(BuildHeader(key_for_salt, json, header, gcm, prefix));
  RETURN_IF_ERROR(sink.Write(header));

  for (uint32_t index = 0;; ++index) {
    // Each chunk is sealed from the source's views straight into a region of
    // the sink, piece by piece, so that the content is never copied between
    // the two; the frame's length and flag go in front once they are known.
    ASSIGN_OR_RETURN(std::span<uint8_t> frame, sink.Lend(kFrameHeaderSize + kMaxSealedChunkSize));
    if (frame.size() < kFrameHeaderSize + kMaxSealedChunkSize) {
      return InternalError("Ziel verleiht zu wenig Speicher");
    }
    std::span<uint8_t> sealed = frame.subspan(kFrameHeaderSize, kMaxSealedChunkSize);
    const Nonce nonce = ChunkNonce(prefix, index);
    size_t text_size = 0;
    ASSIGN_OR_RETURN(std::span<const uint8_t> whole, source.Lend(kChunkSize));
    const bool in_one_call = whole.size() >= kChunkSize;
    if (in_one_call) {
      // The whole chunk in one view: sealed in one call, which costs the
      // cipher less than the same bytes in pieces.
      RETURN_IF_ERROR(gcm->Seal(nonce, whole.first(kChunkSize), sealed));
      source.Consume(kChunkSize);
      text_size = kChunkSize;
    } else {
      RETURN_IF_ERROR(gcm->BeginSeal(nonce));
    }
    // Otherwise the view just lent starts the pieces below.
    while (text_size < kChunkSize) {
      ASSIGN_OR_RETURN(std::span<const uint8_t> piece, source.Lend(kChunkSize - text_size));
      if (piece.empty()) break;
      piece = piece.first(std::min(piece.size(), kChunkSize - text_size));
      RETURN_IF_ERROR(gcm->SealPiece(piece, sealed.subspan(text_size, piece.size())));
      source.Consume(piece.size());
      text_size += piece.size();
    }
    if (!in_one_call) {
      RETURN_IF_ERROR(gcm->FinishSeal(sealed.subspan(text_size).first<kTagSize>()));
    }

    // Read ahead: the chunk is final when nothing follows it. The bytes lent
    // here stay with the source and start the next chunk. An empty source
    // has its one empty chunk and is not asked again.
    bool final = text_size == 0;
    if (!final) {
      ASSIGN_OR_RETURN(std::span<const uint8_t> next, source.Lend(kChunkSize));
      final = next.empty();
    }
    if (!final && index == std::numeric_limits<uint32_t>::max()) {
      // The next chunk would repeat chunk 0's nonce.
      return InvalidArgumentError("content too large for the container");
    }
    PutBigEndian32(static_cast<uint32_t>(text_size + kTagSize), frame.data());
    frame[4] = final ? kFinalFlag : 0;
    RETURN_IF_ERROR(sink.Commit(kFrameHeaderSize + text_size + kTagSize));
    if (final) return Status::Ok();
  }
}

Status EncryptStream(ByteSource& source, ByteSink& sink, std::string_view code,
                     std::string_view filename, int64_t size, bool is_dir) {
  return EncryptStreamWithKey(
      source, sink, [code](std::span<const uint8_t> salt) { return deriveKey(code, salt); },
      FileMetadata{std::string(filename), size, is_dir});
}

}  // namespace velmorin
