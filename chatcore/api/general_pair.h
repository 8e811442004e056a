// The general (success, error) pair of the exports: success with (null, 0)
// on code 0, the error function with the code otherwise (21502 included:
// only sends count it as success). A null function is skipped.
//
// Threads: the returned listener runs on whichever thread the command
// finishes on.
#pragma once

#include "chatcore/api/chatcore_api.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskIM {

inline VeskCloud::ResultListener GeneralPair(SuccessFn success, ErrorFn error) {
  return [success, error](int code) {
    if (code == VeskCloud::rc::kOk) {
      if (success) success(nullptr, 0);
    } else if (error) {
      error(code);
    }
  };
}

}  // namespace VeskIM
