/*
 * Checks that wrapping an error keeps both its text and its links: each Wrap prefixes a step name
 * and a colon, while the wrapped error stays reachable through Cause, Is and As. A default Error
 * is the success value and tests false. Result holds either a value or such an error, and
 * ExceptionText turns a captured exception into plain text.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brannow {
namespace {

class CodeError : public ErrorBase {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Cause());
}

TEST(Error, WrapBuildsStepColonCauseAndKeepsCause) {
  Error base = MakeError("connection refused");
  Error mid = Wrap("failed to connect to NATS", base);
  Error top = Wrap("startup", mid);
  EXPECT_EQ(top.Message(), "startup: failed to connect to NATS: connection refused");
  EXPECT_EQ(top.Cause(), mid);
  EXPECT_EQ(mid.Cause(), base);
  EXPECT_TRUE(top.Is(base));
  // Is looks from the outer error towards its causes, so the relation does not hold the other way
  // round.
  EXPECT_FALSE(base.Is(top));
  // Same text is not the same error.
  EXPECT_FALSE(top.Is(MakeError("connection refused")));
}

TEST(Error, AsFindsTypedErrorAnywhereInChain) {
  Error typed = NewError<CodeError>(7);
  Error wrapped = Wrap("outer", Wrap("inner", typed));
  const CodeError* found = wrapped.As<CodeError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(wrapped.Message(), "outer: inner: code 7");
  EXPECT_EQ(MakeError("plain").As<CodeError>(), nullptr);
  EXPECT_EQ(Error().As<CodeError>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = MakeError("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  Result<std::string> moved = std::string("abc");
  // value() is called on an rvalue here, which lets the string be moved out of the Result.
  std::string taken = std::move(moved).value();
  EXPECT_EQ(taken, "abc");
}

TEST(Error, ExceptionTextSaysWhatTheExceptionSays) {
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("no sockets left"))),
            "no sockets left");
  // An int carries no what(), so a fixed phrase stands in.
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace brannow
