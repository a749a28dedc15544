#include "server/api_error.h"

#include <exception>

namespace tavllm::app {

ApiError::ApiError(int status, std::string message, std::string type, std::string param, std::string code)
    : HttpError(status, message, std::move(param)), type_(std::move(type)), code_(std::move(code)) {}

ApiError::~ApiError() = default;

Json error_body(const std::string& message, const std::string& type, const std::string& param,
                const std::string& code) {
  Json error = Json::object();
  error["message"] = message;
  error["type"] = type;
  error["param"] = param.empty() ? Json(nullptr) : Json(param);
  error["code"] = code.empty() ? Json(nullptr) : Json(code);
  return Json{{"error", std::move(error)}};
}

const char* reason_text(int status) {
  switch (status) {
    case 400: return "The request could not be read.";
    case 404: return "Not found.";
    case 405: return "Method not allowed.";
    case 408: return "The request did not arrive in time.";
    case 413: return "The request body is too large.";
    case 414: return "The request URI is too long.";
    case 431: return "The request headers are too large.";
    case 501: return "The request's transfer coding is not supported.";
    case 503: return "The server is reading too many request bodies; try again later.";
    default: return "The request failed.";
  }
}

namespace {

const char* type_for_status(int status) {
  if (status == 401) return "authentication_error";
  if (status == 404) return "not_found_error";
  if (status == 429) return "rate_limit_error";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

}  // namespace

ErrorReply error_reply(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return {e.status(), error_body(e.detail(), e.type(), e.param(), e.code())};
  } catch (const HttpError& e) {
    const int status = e.status() >= 400 && e.status() <= 599 ? e.status() : 502;
    return {status, error_body(e.detail(), type_for_status(status), e.param())};
  } catch (const ContextLengthError& e) {
    return {400, error_body(e.what(), "invalid_request_error", "messages", "context_length_exceeded")};
  } catch (const Error& e) {
    return {500, error_body(e.describe(), "server_error")};
  } catch (const std::exception& e) {
    return {500, error_body(std::string("InternalError: ") + e.what(), "server_error")};
  } catch (const UserInterrupt&) {
    return {500, error_body("UserInterrupt: the generation was interrupted", "server_error")};
  } catch (...) {
    return {500, error_body("InternalError: unknown failure", "server_error")};
  }
}

}  // namespace tavllm::app
