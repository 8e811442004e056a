// Standard codec encode/decode throughput. The method call's encode is
// measured against a one-pass growing-buffer writer of the same bytes
// (BM_MethodCall_EncodeOnePass_Peer), the bulk payloads against a memcpy of
// the same bytes (BM_<Group>_Peer); the method call reports heap allocations
// per operation, counted by the operator new below.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "flutter/plugin/standard_codec.h"

namespace {
// Counts allocations for the whole process, so a benchmark reads it just before its loop and
// reports the difference. Relaxed order is enough because the count guards no other data.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// GCC sees free() of memory from operator new here; both are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for a failed allocation, so a zero-size
  // request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must call free, because every block from the operator new above comes from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace deskhost::plugin;

const StandardMessageCodec& Messages() { return *StandardMessageCodec::Shared(); }
const StandardMethodCodec& Methods() { return *StandardMethodCodec::Shared(); }

// Twelve entries of mixed scalars and short strings, as a chat call carries.
MethodCall ChatCall() {
  // Each kind of value used here needs a case in OnePassWrite, which aborts on the others.
  CodecMap args{
      {CodecValue("conversationType"), int32_t{1}},
      {CodecValue("targetId"), "user-20481"},
      {CodecValue("objectName"), "QX:TxtMsg"},
      {CodecValue("content"), "hello there"},
      {CodecValue("pushContent"), "new msg"},
      {CodecValue("pushData"), CodecValue()},
      {CodecValue("sentTime"), int64_t{1765770000123}},
      {CodecValue("isMentioned"), false},
      {CodecValue("volume"), 0.75},
      {CodecValue("count"), int32_t{20}},
      {CodecValue("uid"), int64_t{9007199254740993}},
      {CodecValue("silent"), true},
  };
  return MethodCall("sendMessage", std::move(args));
}

// The caller reads `before` after its own setup and calls this right after the loop. The
// difference is taken before the counter is stored, since storing it may allocate. For example,
// 3000 allocations over 1000 iterations give 3.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
}

void BM_MethodCall_Encode(benchmark::State& state) {
  const MethodCall call = ChatCall();
  size_t bytes = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // The result dies at the end of each iteration, so the time covers freeing it as well as
    // building it.
    auto encoded = Methods().EncodeMethodCall(call);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MethodCall_Encode);

// The peer of the encoder: one pass appending to a growing buffer (byte by
// byte, as a straightforward writer does), reserved once up front so that it
// too allocates once. Handles only the kinds ChatCall uses.
void OnePassWriteSize(Bytes& out, size_t n) {
  // A size below 254 takes one byte. From 254 up, a marker byte of 254 comes first and the size
  // follows in two bytes in the machine's order: 300 becomes 254, 44, 1 on a little-endian
  // machine. Callers must keep n within 65535.
  if (n < 254) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(254);
    const auto v = static_cast<uint16_t>(n);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + 2);
  }
}

// Copies the value's bytes in memory order, without padding, so T must be a plain scalar.
template <class T>
void OnePassAppend(Bytes& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Writes a tag byte, then the payload, and calls itself for a map's keys and values. Output is
// only ever appended, so one buffer can take several values in a row.
void OnePassWrite(Bytes& out, const CodecValue& value) {
  switch (value.kind()) {
    case CodecKind::kNull:
      out.push_back(0);
      break;
    case CodecKind::kBool:
      // The tag alone carries a bool; no payload follows.
      out.push_back(value.Get<bool>() ? 1 : 2);
      break;
    case CodecKind::kInt32:
      out.push_back(3);
      OnePassAppend(out, value.Get<int32_t>());
      break;
    case CodecKind::kInt64:
      out.push_back(4);
      OnePassAppend(out, value.Get<int64_t>());
      break;
    case CodecKind::kFloat64:
      // Zeros after the tag bring the double to a multiple of 8, counted from the start of the
      // buffer. With the tag at offset 12 the size is 13, so three zeros follow and the double
      // starts at 16. The buffer must therefore hold the message from its first byte.
      out.push_back(6);
      while (out.size() % 8 != 0) out.push_back(0);
      OnePassAppend(out, value.Get<double>());
      break;
    case CodecKind::kString: {
      const std::string& text = value.Get<std::string>();
      out.push_back(7);
      OnePassWriteSize(out, text.size());
      out.insert(out.end(), text.begin(), text.end());
      break;
    }
    case CodecKind::kMap:
      out.push_back(13);
      // The size written for a map is its number of entries, not bytes: ChatCall's map writes 12.
      OnePassWriteSize(out, value.Get<CodecMap>().size());
      for (const auto& [k, v] : value.Get<CodecMap>()) {
        OnePassWrite(out, k);
        OnePassWrite(out, v);
      }
      break;
    default:
      std::abort();  // not in ChatCall
  }
}

// If the encoding outgrew this, the buffer would reallocate and the peer would no longer show one
// allocation per operation.
constexpr size_t kOnePassReserve = 512;  // more than ChatCall's encoding

void BM_MethodCall_EncodeOnePass_Peer(benchmark::State& state) {
  const MethodCall call = ChatCall();
  // Built once outside the loop, so that wrapping the method name adds nothing to the time or the
  // allocation count.
  const CodecValue name(call.method);
  const Bytes want = *Methods().EncodeMethodCall(call);
  {
    Bytes check;
    OnePassWrite(check, name);
    OnePassWrite(check, call.arguments);
    // A comparison of speed means something only if both writers produce the same bytes, so a
    // mismatch ends the benchmark before anything is timed.
    if (check != want) return state.SkipWithError("the peer writes other bytes than the codec");
  }
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    Bytes out;
    // A new buffer each time makes the peer pay for its allocation and release, as the codec does
    // for its result.
    out.reserve(kOnePassReserve);
    OnePassWrite(out, name);
    OnePassWrite(out, call.arguments);
    benchmark::DoNotOptimize(out);
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want.size()));
}
BENCHMARK(BM_MethodCall_EncodeOnePass_Peer);

void BM_MethodCall_Decode(benchmark::State& state) {
  const Bytes encoded = *Methods().EncodeMethodCall(ChatCall());
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto call = Methods().DecodeMethodCall(encoded);
    benchmark::DoNotOptimize(call);
  }
  // The map's twelve nodes are the values themselves.
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_MethodCall_Decode);

// --- bulk payloads: encode and decode of one value, and memcpy of its bytes.

template <class MakeValue>
void EncodeBench(benchmark::State& state, MakeValue make) {
  // The value is made once, so the cost of filling it stays out of the measurement.
  const CodecValue value = make();
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = Messages().EncodeMessage(value);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class MakeValue>
void DecodeBench(benchmark::State& state, MakeValue make) {
  const Bytes encoded = *Messages().EncodeMessage(make());
  for (auto _ : state) {
    // Each iteration also destroys the decoded value, so its release is part of the time.
    auto value = Messages().DecodeMessage(encoded);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

template <class MakeValue>
void PeerBench(benchmark::State& state, MakeValue make) {
  // Copies the encoded message, tag and size included, so the byte count matches that of the
  // encode and decode runs.
  const Bytes source = *Messages().EncodeMessage(make());
  // Allocating and zero-filling the target here keeps the first touch of its memory out of the
  // timed copies.
  Bytes target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    // Makes the compiler treat the copied bytes as read; otherwise it could drop the repeated
    // memcpy as having no effect.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

CodecValue OneMiBBytes() {
  std::vector<uint8_t> v(1 << 20);
  // The cast keeps the low byte, so i = 9 gives 279 - 256 = 23. The pattern repeats every 256
  // bytes.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31);
  return v;
}

CodecValue Int64s() {
  std::vector<int64_t> v(10000);
  // From i = 2148 on, the products no longer fit in 32 bits.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i) * 1000003;
  return v;
}

CodecValue Float64s() {
  std::vector<double> v(10000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.5;
  return v;
}

CodecValue Text100K() { return std::string(100 * 1000, 'q'); }

// Each use defines and registers three benchmarks on the same value. The last line has no
// semicolon because the use supplies it.
#define CODEC_BULK_GROUP(Group, make)                                             \
  void BM_##Group##_Encode(benchmark::State& state) { EncodeBench(state, make); } \
  void BM_##Group##_Decode(benchmark::State& state) { DecodeBench(state, make); } \
  void BM_##Group##_Peer(benchmark::State& state) { PeerBench(state, make); }     \
  BENCHMARK(BM_##Group##_Encode);                                                 \
  BENCHMARK(BM_##Group##_Decode);                                                 \
  BENCHMARK(BM_##Group##_Peer)

// Yields BM_ByteList_Encode, BM_ByteList_Decode and BM_ByteList_Peer.
CODEC_BULK_GROUP(ByteList, OneMiBBytes);
CODEC_BULK_GROUP(Int64List, Int64s);
CODEC_BULK_GROUP(Float64List, Float64s);
CODEC_BULK_GROUP(String, Text100K);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
