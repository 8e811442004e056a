// Packet build + parse under cipher kind 1 against raw AES-128-ECB over the
// same bytes, and a stream of small kind-0 packets through the reader.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_package.h"

// Counts every operator new of the process, so the stream benchmark can
// report allocations per packet. GCC sees the replacements' malloc and free
// once inlined and takes them for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static std::atomic<uint64_t> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace VeskCloud;

constexpr size_t kBig = 16 * 1024;
constexpr char kKey[] = "0123456789abcdef";

// Build a 16 KiB QUERYACK under AES (as the service sends it), then take it
// off the stream and decode it as the client does.
void BM_PacketAes16K_QueryAck(benchmark::State& state) {
  SessionCipher cipher;
  cipher.Set(1, kKey);
  std::vector<uint8_t> payload(kBig, 0x5c);
  PacketBuffer body(kBig + 64);
  PacketReader reader;
  size_t decoded = 0;
  for (auto _ : state) {
    body.Resize(0);
    EncodeQueryAck(42, 1700000000, 0, payload.data(), payload.size(), body);
    CVmtpPackage packet =
        CVmtpPackage::Raw(VmtpHeaderByte(kVmtpQueryAck, 1), body.data(), body.size(), cipher);
    reader.Feed(packet.data(), packet.size());
    ReaderResult r = reader.Next(cipher);
    DecodeBody(*r.packet, cipher);
    QueryAckBody q = DecodeQueryAck(r.packet->data(), r.packet->length);
    decoded += q.payload_len;
    reader.Recycle(std::move(*r.packet));  // as the client's receive loop does
  }
  benchmark::DoNotOptimize(decoded);
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_PacketAes16K_QueryAck);

// The same bytes (padded body) encrypted and decrypted with raw EVP calls.
void BM_PacketAes16K_Peer(benchmark::State& state) {
  const size_t padded = (kBig + 8) + (16 - (kBig + 8) % 16);
  std::vector<uint8_t> buf(padded, 0x5c), out(padded);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  const auto* key = reinterpret_cast<const unsigned char*>(kKey);
  EVP_EncryptInit_ex(enc, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(enc, 0);
  EVP_CIPHER_CTX_set_padding(dec, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(enc, out.data(), &n, buf.data(), static_cast<int>(padded));
    EVP_DecryptUpdate(dec, buf.data(), &n, out.data(), static_cast<int>(padded));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_PacketAes16K_Peer);

// A signed request of the same size: the MD5 signature dominates, shown for
// reference (no peer of its own).
void BM_PacketSigned16K_Query(benchmark::State& state) {
  SessionCipher cipher;
  cipher.Set(1, kKey);
  std::vector<uint8_t> payload(kBig, 0x5c);
  for (auto _ : state) {
    CVmtpQuery q(7, payload.data(), payload.size(), "qryHis", "target", nullptr, cipher);
    benchmark::DoNotOptimize(q.data());
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_PacketSigned16K_Query);

std::vector<uint8_t> SmallStream(size_t count) {
  SessionCipher cipher;
  std::vector<uint8_t> payload(64 - 8 - 4 - 7 - 2 - 2, 0x11);  // body of 64 bytes
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < count; ++i) {
    PacketBuffer body(128);
    EncodePublishIn(1700000000, "s_ntf", "", static_cast<uint16_t>(i + 1), payload.data(),
                    payload.size(), body);
    CVmtpPackage p =
        CVmtpPackage::Raw(VmtpHeaderByte(kVmtpPublish, 1), body.data(), body.size(), cipher);
    stream.insert(stream.end(), p.data(), p.data() + p.size());
  }
  return stream;
}

// Received 64-byte-body PUBLISH packets under kind 0: feed, frame, decode.
void BM_PacketStream64_Scramble(benchmark::State& state) {
  const size_t count = 256;
  const std::vector<uint8_t> stream = SmallStream(count);
  SessionCipher cipher;
  PacketReader reader;
  uint64_t packets = 0;
  const uint64_t allocs_before = g_allocations.load();
  for (auto _ : state) {
    for (size_t off = 0; off < stream.size();) {
      const size_t n = std::min<size_t>(4096, stream.size() - off);
      reader.Feed(stream.data() + off, n);
      off += n;
      for (;;) {
        ReaderResult r = reader.Next(cipher);
        if (!r.packet) break;
        DecodeBody(*r.packet, cipher);
        PublishInBody b = DecodePublishIn(r.packet->data(), r.packet->length);
        benchmark::DoNotOptimize(b.payload);
        ++packets;
        reader.Recycle(std::move(*r.packet));  // as the client's receive loop does
      }
    }
  }
  const uint64_t allocs = g_allocations.load() - allocs_before;
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["allocs_per_packet"] = packets ? static_cast<double>(allocs) / packets : 0;
}
BENCHMARK(BM_PacketStream64_Scramble);

// Reference: copy the same stream and undo the scramble, with no framing.
void BM_PacketStream64_Peer(benchmark::State& state) {
  const std::vector<uint8_t> stream = SmallStream(256);
  std::vector<uint8_t> copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    SessionCipher::Scramble(copy.data(), copy.size(), false);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_PacketStream64_Peer);

}  // namespace

BENCHMARK_MAIN();
