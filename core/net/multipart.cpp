#include "core/net/multipart.h"

#include <array>
#include <random>

namespace mirvel::net {

namespace {

// 128 random bits: no part body will contain the delimiter by chance, so the parts need
// no scanning before they are written.
std::string random_boundary() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "mirvel-";
  for (int i = 0; i < 4; ++i) {
    auto word = static_cast<std::uint32_t>(rd());
    for (int j = 0; j < 8; ++j) {
      out += kHex[word & 0xF];
      word >>= 4;
    }
  }
  return out;
}

// Quoted header parameters cannot hold a quotation mark or a line break; the form
// encoding of browsers writes them percent-encoded, and so does this writer.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

}  // namespace

MultipartForm::MultipartForm() : boundary_(random_boundary()) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartForm::begin_part(std::string_view name) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=";
  append_quoted(body_, name);
}

MultipartForm& MultipartForm::text(std::string_view name, std::string_view value) {
  begin_part(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
  return *this;
}

MultipartForm& MultipartForm::file(std::string_view name, std::string_view file_name,
                                   std::string_view content_type, std::string_view bytes) {
  begin_part(name);
  body_ += "; filename=";
  append_quoted(body_, file_name);
  body_ += "\r\nContent-Type: ";
  // A content type is a single header line.
  for (char c : content_type) {
    if (c != '\r' && c != '\n') body_ += c;
  }
  body_ += "\r\n\r\n";
  body_.reserve(body_.size() + bytes.size() + boundary_.size() + 8);
  body_ += bytes;
  body_ += "\r\n";
  return *this;
}

std::string MultipartForm::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string MultipartForm::take_body() && {
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

}  // namespace mirvel::net
