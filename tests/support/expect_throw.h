#pragma once
// EXPECT_THROW_MSG(statement, ExceptionType, message): the statement throws ExceptionType (or a
// type derived from it) whose what() is exactly `message`, as {fmt}'s test helper checks.
// EXPECT_SYSTEM_ERROR adds the system's code the exception carries (picupload::Error::Code()).
// EXPECT_THROW_MSG_PREFIX checks only that what() begins with `prefix`, for a message whose end
// is the system's own text (strerror), which differs from one system to the next.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace picupload::support {

// How what() must match the expected text.
enum class MessageMatch { kWhole, kPrefix };

template <typename Exception, typename Statement>
testing::AssertionResult ThrowsWithMessage(Statement&& statement, const std::string& message,
                                           std::optional<std::error_code> code,
                                           const char* statementText, const char* typeText,
                                           MessageMatch match = MessageMatch::kWhole) {
  try {
    statement();
  } catch (const Exception& e) {
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << statementText << " threw " << typeText;
    const std::string_view what = e.what();
    if (match == MessageMatch::kPrefix && !what.starts_with(message))
      return failure << " with the message\n  \"" << what << "\"\nwhich does not begin with\n  \""
                     << message << "\"";
    if (match == MessageMatch::kWhole && what != message)
      return failure << " with the message\n  \"" << what << "\"\nnot\n  \"" << message << "\"";
    if constexpr (requires { e.Code(); }) {
      if (code && e.Code() != *code)
        return failure << " with the code " << e.Code() << " (" << e.Code().message() << "), not "
                       << *code << " (" << code->message() << ")";
    } else if (code) {
      return failure << ", which carries no system code";
    }
    return testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return testing::AssertionFailure() << statementText << " threw another type than " << typeText
                                       << ": \"" << e.what() << "\"";
  } catch (...) {
    return testing::AssertionFailure() << statementText << " threw another type than " << typeText;
  }
  return testing::AssertionFailure()
         << statementText << " threw nothing; expected " << typeText
         << (match == MessageMatch::kPrefix ? " beginning with \"" : " \"") << message << "\"";
}

}  // namespace picupload::support

// The switch keeps an `else` after the macro from binding to its `if`; what the caller streams
// after the macro (<< name) goes into the failure.
// The statement runs in a lambda: a structured binding it names cannot be captured by clang
// before 16, so loops over tables should name the element, not bind its members.
#define PICUPLOAD_EXPECT_THROW_(statement, ExceptionType, expected_code, expected_message, match) \
  switch (0)                                                                                      \
  case 0:                                                                                         \
  default:                                                                                        \
    if (const ::testing::AssertionResult picupload_result =                                       \
            ::picupload::support::ThrowsWithMessage<ExceptionType>(                               \
                [&] { statement; }, expected_message, expected_code, #statement, #ExceptionType,  \
                ::picupload::support::MessageMatch::match))                                       \
      ;                                                                                           \
    else                                                                                          \
      ADD_FAILURE() << picupload_result.message()

#define EXPECT_THROW_MSG(statement, ExceptionType, expected_message) \
  PICUPLOAD_EXPECT_THROW_(statement, ExceptionType, std::nullopt, expected_message, kWhole)
#define EXPECT_SYSTEM_ERROR(statement, ExceptionType, expected_code, expected_message) \
  PICUPLOAD_EXPECT_THROW_(statement, ExceptionType, expected_code, expected_message, kWhole)
#define EXPECT_THROW_MSG_PREFIX(statement, ExceptionType, expected_prefix) \
  PICUPLOAD_EXPECT_THROW_(statement, ExceptionType, std::nullopt, expected_prefix, kPrefix)
