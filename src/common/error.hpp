// The program's error value. Every fallible step returns std::expected<T, Error>.
//
// An error knows its diagnostic form, the text printed after "Error: " when start-up fails:
// one of the program's own texts is shown in double quotes, an error handed up by the X
// client, the signal handler, the file system or the PNG decoder in that component's words.
#pragma once

#include <expected>
#include <string>

namespace tapvane {

class Error {
 public:
  enum class Kind {
    Text,     // one of the program's own texts
    XClient,  // the X client: connection errors, X errors, unsupported extensions
    Signal,   // the termination-signal handler
    Io,       // the operating system, for a file
    Decoder,  // the PNG decoder
    Dbus,     // the D-Bus layer
  };

  static Error text(std::string message) { return Error(Kind::Text, std::move(message)); }
  static Error x_client(std::string message) { return Error(Kind::XClient, std::move(message)); }
  static Error signal(std::string message) { return Error(Kind::Signal, std::move(message)); }
  static Error decoder(std::string message) { return Error(Kind::Decoder, std::move(message)); }
  static Error dbus(std::string message) { return Error(Kind::Dbus, std::move(message)); }
  // The system's description of errno, then " (os error N)".
  static Error io(int errnum);

  Kind kind() const { return kind_; }
  // The error in plain words, as it fills a placeholder of a printed line.
  const std::string& message() const { return message_; }
  // The form printed after "Error: ": own texts in double quotes, the rest as they are.
  std::string diagnostic() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tapvane
