/*
 * Sends each line to standard output and then to the optional test sink under one mutex, so both
 * see the lines in the same order.
 */
#include "base/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace deskhost {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void PrintLine(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
  // A sink must not print or replace itself: the mutex is held here.
  if (Sink()) Sink()(line);
}

void SetConsoleSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  Sink() = std::move(sink);
}

}  // namespace deskhost
