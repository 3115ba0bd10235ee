/*
 * Turns HTTP/1 heads into an HttpHead and back into wire text. While Beast's parser consumes input
 * it calls the overrides here, which copy the start line and then each field into `head`. The
 * forwarder edits that head by field name, ignoring case, and writes it out again with the fields
 * in their order.
 */
#include "core/proxy/http_codec.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace core::proxy {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The pointer leads into `fields`, so a later Set or Erase can leave it dangling.
const std::string* HttpHead::Find(std::string_view name) const {
  for (const auto& f : fields) {
    if (equalsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

void HttpHead::Erase(std::string_view name) {
  std::erase_if(fields, [&](const HttpField& f) { return equalsIgnoreCase(f.name, name); });
}

// The first match keeps its place and its spelling: setting "Host" on a field "host" changes the
// value but still sends "host". Later duplicates go.
void HttpHead::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const HttpField& f) { return equalsIgnoreCase(f.name, name); });
  if (it == fields.end()) {
    fields.push_back({std::string(name), std::move(value)});
    return;
  }
  it->value = std::move(value);
  fields.erase(std::remove_if(std::next(it), fields.end(),
                              [&](const HttpField& f) { return equalsIgnoreCase(f.name, name); }),
               fields.end());
}

namespace {

std::string versionText(unsigned version) {
  // The tens digit is the major version: 11 gives "HTTP/1.1" and 10 gives "HTTP/1.0".
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

void appendFields(std::string& out, const std::vector<HttpField>& fields) {
  for (const auto& f : fields) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  // Written even when there are no fields, since the empty line is what ends the head.
  out += "\r\n";
}

}  // namespace

std::string HttpHead::RequestText() const {
  std::string out = method + " " + target + " " + versionText(version) + "\r\n";
  appendFields(out, fields);
  return out;
}

std::string HttpHead::ResponseText() const {
  std::string out = versionText(version) + " " + std::to_string(status) + " " + reason + "\r\n";
  appendFields(out, fields);
  return out;
}

template <bool isRequest>
HeadParser<isRequest>::HeadParser() {
  // A head beyond this limit of 1 MiB makes the parser fail. The base class depends on the
  // template parameter, so its members need `this->`.
  this->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // Not boost::none: this Beast compares a length against the empty limit.
  this->body_limit((std::numeric_limits<std::uint64_t>::max)());
}

template <bool isRequest>
void HeadParser<isRequest>::on_request_impl(boost::beast::http::verb, string_view method,
                                            string_view target, int version, error_code&) {
  // The views point into the caller's input buffer, which is consumed after parsing, so the text
  // is copied.
  head.method.assign(method.data(), method.size());
  head.target.assign(target.data(), target.size());
  head.version = static_cast<unsigned>(version);
}

template <bool isRequest>
void HeadParser<isRequest>::on_response_impl(int code, string_view reason, int version,
                                             error_code&) {
  head.status = static_cast<unsigned>(code);
  head.reason.assign(reason.data(), reason.size());
  head.version = static_cast<unsigned>(version);
}

template <bool isRequest>
void HeadParser<isRequest>::on_field_impl(boost::beast::http::field, string_view name,
                                          string_view value, error_code&) {
  // Repeated names stay separate entries, in the order they arrived.
  head.fields.push_back(
      {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

// The member definitions are in this file alone, so both variants are instantiated here for other
// files to link against.
template class HeadParser<true>;
template class HeadParser<false>;

}  // namespace core::proxy
