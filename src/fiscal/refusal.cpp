// Making the error that carries a refused receipt's status, code and message.
#include "fiscal/refusal.h"

namespace quarnel::fiscal {

base::Error Refuse(int status, std::string code, std::string message) {
  std::string text = code + ": " + message;
  return base::Error::WithPayload(std::move(text),
                                  Refusal{status, std::move(code), std::move(message)});
}

base::Error Refuse(int status, std::string code, std::string message, const base::Error& cause) {
  std::string text = code + ": " + message;
  return base::Error::WithPayload(std::move(text),
                                  Refusal{status, std::move(code), std::move(message)}, cause);
}

}  // namespace quarnel::fiscal
