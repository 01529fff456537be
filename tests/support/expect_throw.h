#pragma once
// EXPECT_THROW_MSG(statement, ExceptionType, message): the statement throws ExceptionType (or a
// type derived from it) whose what() is exactly `message`, as {fmt}'s test helper checks.
// EXPECT_SYSTEM_ERROR adds the system's code the exception carries (picupload::Error::Code()).
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace picupload::support {

template <typename Exception, typename Statement>
testing::AssertionResult ThrowsWithMessage(Statement&& statement, const std::string& message,
                                           std::optional<std::error_code> code,
                                           const char* statementText, const char* typeText) {
  try {
    statement();
  } catch (const Exception& e) {
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << statementText << " threw " << typeText;
    if (e.what() != message)
      return failure << " with the message\n  \"" << e.what() << "\"\nnot\n  \"" << message << "\"";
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
         << statementText << " threw nothing; expected " << typeText << " \"" << message << "\"";
}

}  // namespace picupload::support

// The switch keeps an `else` after the macro from binding to its `if`; what the caller streams
// after the macro (<< name) goes into the failure.
#define PICUPLOAD_EXPECT_THROW_(statement, ExceptionType, expected_code, expected_message)        \
  switch (0)                                                                                      \
  case 0:                                                                                         \
  default:                                                                                        \
    if (const ::testing::AssertionResult picupload_result =                                       \
            ::picupload::support::ThrowsWithMessage<ExceptionType>(                               \
                [&] { statement; }, expected_message, expected_code, #statement, #ExceptionType)) \
      ;                                                                                           \
    else                                                                                          \
      ADD_FAILURE() << picupload_result.message()

#define EXPECT_THROW_MSG(statement, ExceptionType, expected_message) \
  PICUPLOAD_EXPECT_THROW_(statement, ExceptionType, std::nullopt, expected_message)
#define EXPECT_SYSTEM_ERROR(statement, ExceptionType, expected_code, expected_message) \
  PICUPLOAD_EXPECT_THROW_(statement, ExceptionType, expected_code, expected_message)
