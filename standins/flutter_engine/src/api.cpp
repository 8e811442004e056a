// The exported C functions: find the engine behind a handle, check the
// records, hand over to Engine. Handles are checked against the set of live
// engines, so a stale or foreign handle answers kInvalidArguments instead of
// crashing; a call racing Shutdown keeps its engine alive until it returns.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine.h"
#include "flutter_engine_api.h"
#include "records.h"

namespace standin {
namespace {

// Guards the map of live engines. It is held only to look up, insert or remove an entry, never
// across a call into an engine, so engine code can come back into these functions without
// deadlocking on it.
std::mutex g_engines_mu;
// Allocated once and left undeleted, so the map outlives static destruction and a late call from
// another thread at process exit can still use it. The caller must hold g_engines_mu.
std::map<const void*, std::shared_ptr<Engine>>& Engines() {
  static auto* engines = new std::map<const void*, std::shared_ptr<Engine>>();
  return *engines;
}

// Compares the handle as an address without dereferencing it, so a null or unknown value simply
// misses. The returned copy is a second owner: the engine outlives the calling function even if
// Shutdown erases the entry meanwhile.
std::shared_ptr<Engine> Find(FlutterEngine handle) {
  std::lock_guard<std::mutex> lock(g_engines_mu);
  auto it = Engines().find(handle);
  return it == Engines().end() ? nullptr : it->second;
}

}  // namespace
}  // namespace standin

using standin::Find;

extern "C" {

FlutterEngineResult FlutterEngineRun(size_t version, const FlutterRendererConfig* config,
                                     const FlutterProjectArgs* args, void* user_data,
                                     FlutterEngine* engine_out) {
  if (engine_out == nullptr) return kInvalidArguments;
  *engine_out = nullptr;
  standin::StartConfig start;
  std::string why;
  // Checks and unpacks the records before an engine exists, so a refused start leaves nothing
  // registered and *engine_out null.
  const FlutterEngineResult checked =
      standin::CheckStartRecords(version, config, args, &start, &why);
  if (checked != kSuccess) return checked;
  start.user_data = user_data;
  auto engine = std::make_shared<standin::Engine>(std::move(start));
  // The handle is the engine object's own address and also the map key; ownership stays with the
  // shared_ptr.
  auto* handle = reinterpret_cast<FlutterEngine>(engine.get());
  {
    std::lock_guard<std::mutex> lock(standin::g_engines_mu);
    standin::Engines().emplace(handle, engine);
  }
  // Starts only after registration, so a call carrying this handle is already recognised while
  // Start is running.
  engine->Start();
  *engine_out = handle;
  return kSuccess;
}

FlutterEngineResult FlutterEngineShutdown(FlutterEngine handle) {
  std::shared_ptr<standin::Engine> engine;
  {
    std::lock_guard<std::mutex> lock(standin::g_engines_mu);
    auto it = standin::Engines().find(handle);
    if (it == standin::Engines().end()) return kInvalidArguments;
    // Taking the entry out under the lock settles races: of two shutdown calls, one gets the
    // engine and the other kInvalidArguments.
    engine = std::move(it->second);
    standin::Engines().erase(it);
  }
  // Runs without the lock so that calls on other threads can finish. The object is freed when its
  // last shared_ptr goes, which may be in a call that found the engine earlier.
  engine->Shutdown();
  return kSuccess;
}

FlutterEngineResult FlutterEngineSendWindowMetricsEvent(FlutterEngine handle,
                                                        const FlutterWindowMetricsEvent* event) {
  auto engine = Find(handle);
  // The handle is tested first, so the event is checked only for a live engine.
  if (!engine || standin::CheckWindowMetrics(event) != kSuccess) return kInvalidArguments;
  return engine->OnWindowMetrics(*event);
}

FlutterEngineResult FlutterEngineSendPointerEvent(FlutterEngine handle,
                                                  const FlutterPointerEvent* events,
                                                  size_t events_count) {
  auto engine = Find(handle);
  if (!engine || standin::CheckPointerEvents(events, events_count) != kSuccess)
    return kInvalidArguments;
  return engine->OnPointerEvents(events, events_count);
}

FlutterEngineResult FlutterEngineSendPlatformMessage(FlutterEngine handle,
                                                     const FlutterPlatformMessage* message) {
  auto engine = Find(handle);
  if (!engine || standin::CheckPlatformMessage(message) != kSuccess) return kInvalidArguments;
  return engine->OnPlatformMessage(*message);
}

FlutterEngineResult FlutterEngineSendPlatformMessageResponse(
    FlutterEngine handle, const FlutterPlatformMessageResponseHandle* response, const uint8_t* data,
    size_t data_length) {
  auto engine = Find(handle);
  if (!engine || response == nullptr) return kInvalidArguments;
  return engine->OnPlatformMessageResponse(response, data, data_length);
}

FlutterEngineResult FlutterPlatformMessageCreateResponseHandle(
    FlutterEngine handle, FlutterDataCallback data_callback, void* user_data,
    FlutterPlatformMessageResponseHandle** response_out) {
  auto engine = Find(handle);
  if (!engine) return kInvalidArguments;
  return engine->CreateResponseHandle(data_callback, user_data, response_out);
}

FlutterEngineResult FlutterPlatformMessageReleaseResponseHandle(
    FlutterEngine handle, FlutterPlatformMessageResponseHandle* response) {
  auto engine = Find(handle);
  if (!engine || response == nullptr) return kInvalidArguments;
  return engine->ReleaseResponseHandle(response);
}

FlutterEngineResult FlutterEngineRunTask(FlutterEngine handle, const FlutterTask* task) {
  auto engine = Find(handle);
  // Null is refused before the dereference below. The pointer from Find keeps the engine object
  // alive for the whole task, even if the task makes the host shut it down.
  if (!engine || task == nullptr) return kInvalidArguments;
  return engine->RunTask(*task);
}

FlutterEngineResult FlutterEngineRegisterExternalTexture(FlutterEngine handle,
                                                         int64_t texture_identifier) {
  auto engine = Find(handle);
  // Only the handle is checked here, so zero and negative texture identifiers reach the engine
  // too.
  return engine ? engine->RegisterTexture(texture_identifier) : kInvalidArguments;
}

FlutterEngineResult FlutterEngineUnregisterExternalTexture(FlutterEngine handle,
                                                           int64_t texture_identifier) {
  auto engine = Find(handle);
  return engine ? engine->UnregisterTexture(texture_identifier) : kInvalidArguments;
}

FlutterEngineResult FlutterEngineMarkExternalTextureFrameAvailable(FlutterEngine handle,
                                                                   int64_t texture_identifier) {
  auto engine = Find(handle);
  return engine ? engine->MarkTextureFrameAvailable(texture_identifier) : kInvalidArguments;
}

}  // extern "C"
