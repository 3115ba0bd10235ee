// HTTP/1 message heads for the forwarder. Beast's basic_parser reads them,
// but the fields are kept here rather than in Beast's field container, which
// cannot hold a value longer than 64 KiB. Bodies are never decoded: the
// forwarder relays the bytes the parser consumed, so their framing (length,
// chunks, trailers) passes unchanged.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core::proxy {

// Largest request or response head accepted.
inline constexpr size_t kHeaderLimit = 1 << 20;

struct HttpField {
  std::string name;
  std::string value;
};

struct HttpHead {
  std::string method;     // requests
  std::string target;     // requests
  unsigned status = 0;    // responses
  std::string reason;     // responses
  unsigned version = 11;  // 10 or 11
  std::vector<HttpField> fields;

  // The first field of that name (case-insensitive), or null.
  const std::string* Find(std::string_view name) const;
  // Removes every field of that name.
  void Erase(std::string_view name);
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  // The head in wire form, ending with the empty line.
  std::string RequestText() const;
  std::string ResponseText() const;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Parses one message: its head into `head`, then the body's end (bodies are
// accepted and dropped; the caller relays the consumed bytes itself).
template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  HeadParser();
  HttpHead head;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int code, string_view reason, int version, error_code&) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

using RequestParser = HeadParser<true>;
using ResponseParser = HeadParser<false>;

}  // namespace core::proxy
