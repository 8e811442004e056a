#pragma once
// The user-pointer cell of one run: set as the main window's user pointer
// and given to the engine as the user data of every callback.

#include "flutter/embedder/flutter_engine.h"

namespace deskhost {

struct RunningState;  // the run loop's objects, private to application.cpp

// The engine binding reads its EngineCell part; the window callbacks reach
// the run through `run`. Owned by Application::Run; outlives the engine.
struct UserPointerCell : embedder::EngineCell {
  RunningState* run = nullptr;
};

}  // namespace deskhost
