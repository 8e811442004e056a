/*
 * Compares selected result codes and the four disconnect reasons with literal numbers, and checks
 * which codes IsSuccess accepts, so renumbering a listed constant fails here.
 */
#include "chatcore/protocol/result_codes.h"

#include <gtest/gtest.h>

namespace VeskCloud {
namespace {

// The numbers are a contract with the app and the service: the connection
// status layer and the app's error handling match on them.
TEST(ResultCodes, NumbersSeenOutsideAreFixed) {
  // The wire column holds plain literals; taking them from the constants would let a renumbering
  // pass.
  const struct {
    int named;
    int wire;
  } cases[] = {
      {rc::kAcceptedWithNotice, 21502}, {rc::kChannelUnavailable, 30001},
      {rc::kNetworkUnavailable, 30002}, {rc::kResponseTimeout, 30003},
      {rc::kConnectFailed, 30010},      {rc::kSocketDisconnected, 30011},
      {rc::kPongTimeout, 30013},        {rc::kSendFailed, 30014},
      {rc::kConnectPending, 30015},     {rc::kContentTooLarge, 30016},
      {rc::kEncodeFailed, 30017},       {rc::kConnackTimeout, 31000},
      {rc::kBadCredentials, 31004},     {rc::kKickedOtherSession, 31010},
      {rc::kKickedByServer, 31011},     {rc::kConnectionReset, 32054},
      {rc::kConnectionRefused, 32061},  {rc::kNotInitialized, 33001},
      {rc::kStoreOpenFailed, 33002},    {rc::kInvalidArgument, 33003},
      {rc::kNothingFound, 33007},
  };
  // EXPECT_EQ carries on after a mismatch, so one run shows every wrong row, identified by its two
  // printed values.
  for (const auto& c : cases) EXPECT_EQ(c.named, c.wire);
  EXPECT_EQ(ToWire(DisconnectReason::kOtherSession), 1);
  EXPECT_EQ(ToWire(DisconnectReason::kServerKick), 2);
  EXPECT_EQ(ToWire(DisconnectReason::kInternal), 3);
  EXPECT_EQ(ToWire(DisconnectReason::kByUser), 4);
}

TEST(ResultCodes, OnlyOkAndNoticeCountAsSuccess) {
  EXPECT_TRUE(rc::IsSuccess(rc::kOk));
  EXPECT_TRUE(rc::IsSuccess(rc::kAcceptedWithNotice));
  // Positive codes that must not pass as success: 1 sits right next to kOk, the others come from
  // the 300xx group. The streamed code tells which one failed.
  for (int code : {1, rc::kResponseTimeout, rc::kSendFailed, rc::kContentTooLarge})
    EXPECT_FALSE(rc::IsSuccess(code)) << code;
}

}  // namespace
}  // namespace VeskCloud
