// multipart/form-data bodies, written part by part in the order the parts are added.
#pragma once

#include <string>
#include <string_view>

namespace mirvel::net {

class MultipartForm {
 public:
  // A form with a fresh random boundary.
  MultipartForm();
  // A form with the given boundary (tests that compare whole bodies).
  explicit MultipartForm(std::string boundary);

  // A plain part: no content type, the value as its body.
  MultipartForm& text(std::string_view name, std::string_view value);
  // A file part with its file name and content type; the bytes are copied into the body
  // once, here.
  MultipartForm& file(std::string_view name, std::string_view file_name,
                      std::string_view content_type, std::string_view bytes);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  // The finished body, closing delimiter included; the form is left empty.
  std::string take_body() &&;

 private:
  void begin_part(std::string_view name);

  std::string boundary_;
  std::string body_;
};

}  // namespace mirvel::net
