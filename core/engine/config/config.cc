/*
 * Turns an OpenVPN client file into options, and options into a Config that lists the servers to
 * connect to. ReadConfigFile splits the file into lines, gathers inline blocks itself and passes
 * the other lines to ParseDirective, which fills the options and a ParseState. What may depend on
 * later lines, such as default ports and "[inline]" marks, is settled after the last line.
 * NewConfig then runs its Option functions in order over a single Config, stopping at the first
 * error. The cipher methods at the end work on the finished options and decide what is offered to
 * the server and what is accepted from it.
 */
#include "core/engine/config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "core/engine/model/stderr_logger.h"
#include "core/engine/runtimex/utf8_path.h"

namespace engine::config {

// The three kinds of failure a caller can tell apart. Details are added with WithDetail, so the
// kind stays the same while the text varies.
const Error ErrBadConfig = Error::NewError("openvpn: bad config");
const Error ErrMissingAuthInfo = Error::NewError("missing auth info");
const Error ErrNegotiation = Error::NewError("data channel negotiation failed");

namespace fs = std::filesystem;

namespace {

// The limit counts a CR at the end of the line but not the LF: 65535 bytes pass, 65536 are
// refused.
constexpr size_t kMaxLine = 64 * 1024;

Error BadConfig(std::string_view detail) { return ErrBadConfig.WithDetail(detail); }

// Configuration text is UTF-8; so are the paths we hand back.
using runtimex::PathFromUTF8;
using runtimex::UTF8FromPath;

// Lines of a file: LF ends a line, a CR before it is dropped, a last line
// without LF counts. Read in pieces so that a file without line feeds (or a
// device that never ends) stops at the line limit instead of filling memory.
Result<std::vector<std::string>> ReadLines(const fs::path& path) {
  // Binary mode keeps the platform from translating line ends, so the CR handling below sees the
  // same bytes everywhere.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, because building the message may itself change errno.
    int e = errno;
    return Error::NewError("open " + UTF8FromPath(path) + ": " +
                           (e ? std::strerror(e) : "cannot open file"));
  }
  std::vector<std::string> lines;
  std::string line;
  bool open = false;  // a line has started and not yet ended
  char chunk[16 * 1024];
  while (true) {
    // The stream does not clear errno, so an old value could otherwise be reported as the reason
    // of this read. It is saved right after the read for the same reason as above.
    errno = 0;
    in.read(chunk, sizeof chunk);
    int e = errno;
    // The last read of a file is usually short and sets both eof and fail, yet its bytes count. So
    // they are used before the stream state is looked at.
    std::string_view got(chunk, static_cast<size_t>(in.gcount()));
    while (!got.empty()) {
      size_t nl = got.find('\n');
      std::string_view piece = got.substr(0, nl);
      // Checked before appending, so the buffer stays below the limit however long the input runs.
      if (line.size() + piece.size() >= kMaxLine) {
        return Error::NewError("read " + UTF8FromPath(path) + ": line too long");
      }
      line.append(piece);
      open = true;
      if (nl == std::string_view::npos) break;
      // Looks at the collected line and not at the piece: when a chunk ends between CR and LF, the
      // CR is already in the line and the piece is empty.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it must be cleared before the next line
      // is collected.
      line.clear();
      open = false;
      got.remove_prefix(nl + 1);
    }
    // Reaching the end also sets the fail bit, so only a failure without eof is a real error.
    if (in.bad() || (in.fail() && !in.eof())) {
      return Error::NewError("read " + UTF8FromPath(path) + ": " +
                             (e ? std::strerror(e) : "input/output error"));
    }
    if (in.eof()) break;
  }
  // "a\nb" gives two lines, while "a\n" gives one: after the LF nothing has been opened.
  if (open) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The result is a view into the caller's text and lives only as long as that text. Text made of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Splits at every single blank: runs of blanks give empty pieces.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  // "a  b" split at the blank gives "a", "" and "b". Empty text gives one empty piece, so the
  // result has at least one element; ReadConfigFile relies on that when it takes the first.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Normalising works on the text of the path: "/cfg/x/../ca.crt" becomes "/cfg/ca.crt". IsBelow
// compares characters and needs the ".." parts folded before it runs.
fs::path Absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "/a/b/" and "/a/b" name the same folder; keep the form without the
  // trailing separator (except for a root).
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  return abs;
}

// True when `file` is `dir` or lies inside it (both absolute and
// normalised). A sibling such as "/cfg2/x" is not inside "/cfg": the folder
// must be followed by a separator. The folder itself passes here and is
// then refused as not being a file.
bool IsBelow(const fs::path& file, const fs::path& dir) {
  const auto& f = file.native();
  auto d = dir.native();
  // An empty folder contains nothing; without this line it would become just a separator and match
  // paths under the root.
  if (d.empty()) return false;
  if (f == d) return true;
  // A root such as "/" already ends in a separator. Adding a second would give "//", which no
  // normalised path starts with.
  if (d.back() != fs::path::preferred_separator
#ifdef _WIN32
      && d.back() != L'/'
#endif
  ) {
    d += fs::path::preferred_separator;
  }
  return f.size() > d.size() && f.compare(0, d.size(), d) == 0;
}

// The form with an error code does not throw; a missing or unreachable path simply counts as not a
// file.
bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Resolves a path argument of "ca", "cert", "key" or "auth-user-pass".
Result<fs::path> ResolvePath(const std::vector<std::string>& args, const fs::path& dir,
                             std::string_view belowName, std::string_view directive) {
  // The callers pass two names because the messages differ: "auth-user-pass" reports a path
  // outside the folder under the name "auth".
  auto invalid = [&] { return BadConfig(std::string(directive) + " expects a valid file"); };
  if (args.size() != 1) return invalid();
  fs::path p;
  try {
    // Windows converts to UTF-16 here and throws on bytes that are not UTF-8.
    p = PathFromUTF8(args[0]);
  } catch (const std::exception&) {
    return invalid();
  }
  // Relative names belong to the folder of the configuration file, not to the working directory of
  // the process.
  if (p.is_relative()) p = dir / p;
  fs::path abs = Absolute(p);
  // Comes before the file check, so a path outside the folder gets this message whether or not a
  // file exists there.
  if (!IsBelow(abs, Absolute(dir))) {
    return BadConfig(std::string(belowName) + " must be below config path");
  }
  if (!IsRegularFile(abs)) return invalid();
  return abs;
}

// Needs exactly two lines. "user\npass\n" is two, but a further blank line makes three and is
// refused. The lines are taken without trimming, so blanks belong to the name or password. The
// options stay unchanged on failure.
Error ReadCredentials(const fs::path& path, OpenVPNOptions& o) {
  auto lines = ReadLines(path);
  if (!lines.Ok()) return BadConfig(lines.Err().Text());
  if (lines->size() != 2) return BadConfig("malformed credentials file");
  if ((*lines)[0].empty()) return BadConfig("empty username in creds file");
  if ((*lines)[1].empty()) return BadConfig("empty password in creds file");
  o.Username = (*lines)[0];
  o.Password = (*lines)[1];
  return {};
}

// A static key file named by "tls-auth" or "tls-crypt".
Result<std::vector<uint8_t>> ReadStaticKeyFile(const fs::path& path, const std::string& directive) {
  auto lines = ReadLines(path);
  if (!lines.Ok()) return BadConfig(directive + ": " + lines.Err().Text());
  // The lines are joined again so that a key file and an inline block go through the same parser.
  std::string text;
  for (const auto& l : *lines) text += l + "\n";
  auto key = ParseStaticKey(text);
  if (!key.Ok()) return BadConfig(directive + ": " + key.Err().Text());
  return key;
}

bool OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// A count of seconds: decimal digits only, at most a year.
std::optional<int> Seconds(const std::string& s) {
  // Eight digits are at most 99999999, which fits an int, so the sum below cannot overflow before
  // the upper bound of 31622400 is tested.
  if (s.empty() || s.size() > 8) return std::nullopt;
  int v = 0;
  for (char c : s) {
    // Signs, blanks and units are refused as well: "+5" and "10s" give no value.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 366 * 24 * 3600) return std::nullopt;
  return v;
}

// The family is "4", "6" or empty when the form does not name one.
struct ProtoForm {
  Proto proto;
  Family family;
};

// "udp" or "tcp", and the address family, from the forms providers write.
Result<ProtoForm> ProtoOf(const std::string& v) {
  static const struct {
    const char* form;
    const Proto& proto;
    const char* family;
  } kForms[] = {
      {"udp", kProtoUDP, ""},          {"udp4", kProtoUDP, "4"},
      {"udp6", kProtoUDP, "6"},        {"tcp", kProtoTCP, ""},
      {"tcp4", kProtoTCP, "4"},        {"tcp6", kProtoTCP, "6"},
      {"tcp-client", kProtoTCP, ""},   {"tcp4-client", kProtoTCP, "4"},
      {"tcp6-client", kProtoTCP, "6"},
  };
  for (const auto& f : kForms) {
    // The match is exact and case-sensitive: "tcp6-client" gives TCP with family "6", while "UDP"
    // ends in the error below.
    if (v == f.form) return ProtoForm{f.proto, f.family};
  }
  return BadConfig("bad proto: " + v);
}

// Directives of providers' files that change nothing for this client.
bool IsHarmless(const std::string& key) {
  // ParseDirective asks this list before its branches from "cipher" onwards. A name added here
  // that is also handled further down would be silently skipped there, so a directive that gains a
  // meaning must leave the list.
  static const std::initializer_list<const char*> kHarmless = {"client",
                                                               "dev",
                                                               "dev-type",
                                                               "nobind",
                                                               "persist-key",
                                                               "persist-tun",
                                                               "persist-remote-ip",
                                                               "resolv-retry",
                                                               "verb",
                                                               "mute",
                                                               "mute-replay-warnings",
                                                               "pull",
                                                               "tls-client",
                                                               "float",
                                                               "auth-nocache",
                                                               "auth-retry",
                                                               "script-security",
                                                               "up",
                                                               "down",
                                                               "route-delay",
                                                               "route-method",
                                                               "redirect-gateway",
                                                               "block-outside-dns",
                                                               "register-dns",
                                                               "setenv",
                                                               "setenv-safe",
                                                               "sndbuf",
                                                               "rcvbuf",
                                                               "fast-io",
                                                               "tun-mtu",
                                                               "tun-mtu-extra",
                                                               "mssfix",
                                                               "fragment",
                                                               "link-mtu",
                                                               "mtu-disc",
                                                               "explicit-exit-notify",
                                                               "ping-exit",
                                                               "ping-timer-rem",
                                                               "connect-retry",
                                                               "connect-retry-max",
                                                               "connect-timeout",
                                                               "hand-window",
                                                               "ignore-unknown-option",
                                                               "tls-version-min",
                                                               "tls-cipher",
                                                               "tls-ciphersuites",
                                                               "ncp-disable",
                                                               "allow-recursive-routing",
                                                               "route-nopull",
                                                               "pull-filter",
                                                               "dhcp-option",
                                                               "ifconfig-nowarn",
                                                               "machine-readable-output",
                                                               "suppress-timestamps",
                                                               "key-method",
                                                               "user",
                                                               "group",
                                                               "chroot",
                                                               "daemon",
                                                               "writepid",
                                                               "status",
                                                               "log",
                                                               "log-append",
                                                               "management",
                                                               "management-query-passwords",
                                                               "management-hold",
                                                               "passtos",
                                                               "replay-window",
                                                               "push-peer-info",
                                                               "route",
                                                               "route-ipv6",
                                                               "route-metric",
                                                               "tun-ipv6",
                                                               "ip-win32",
                                                               "topology",
                                                               "tls-timeout",
                                                               "remap-usr1",
                                                               "windows-driver",
                                                               "disable-dco",
                                                               "http-proxy-retry",
                                                               "comp-noadapt"};
  return std::find_if(kHarmless.begin(), kHarmless.end(),
                      [&](const char* h) { return key == h; }) != kHarmless.end();
}

// Splits at runs of blanks, keeping "double" or 'single' quoted pieces
// whole (without their quotes).
std::vector<std::string> SplitQuoted(std::string_view s) {
  // "data-ciphers 'A B' C" gives three pieces, the second being "A B". Only a quote at the start
  // of a piece opens a quoted one; inside an unquoted piece it is an ordinary character.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string piece;
    if (s[i] == '"' || s[i] == '\'') {
      // Remembers which quote opened the piece, so the other kind may stand inside it.
      const char q = s[i++];
      while (i < s.size() && s[i] != q) piece += s[i++];
      // Steps over the closing quote. If it is missing, the piece runs to the end of the text and
      // the index ends one past it, which both loop conditions allow for.
      ++i;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t') piece += s[i++];
    }
    out.push_back(std::move(piece));
  }
  return out;
}

// What a file states beyond the options themselves, settled once it is read.
struct ParseState {
  // "port" / "rport": the port of "remote" lines that name none.
  std::string defaultPort{kDefaultPort};
  // The files given as "[inline]": their blocks must be there.
  std::vector<std::string> inlineMarked;
};

constexpr std::string_view kInline = "[inline]";

// Changes ASCII letters only and does not depend on the locale, which suits cipher names.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsPort(const std::string& s) {
  // Five digits are at most 99999, so the number cannot overflow; the range test at the end then
  // refuses 0 and 65536.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// "data-ciphers": colon-separated names, any case, "?" marking optional
// ones. Ciphers the data channel cannot use are left out, so they are never
// offered; a list left empty is an error.
Result<std::vector<std::string>> DataCipherList(const std::string& key,
                                                const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) return BadConfig(key + " expects a list of ciphers");
  std::vector<std::string> out;
  // "?aes-256-gcm:BF-CBC:AES-256-GCM" gives just "AES-256-GCM": the first is stripped of its mark
  // and upper-cased, the second is not usable, the third is a repeat. The order of first
  // appearance is kept.
  for (const auto& piece : SplitAll(args[0], ':')) {
    std::string name = Upper(!piece.empty() && piece[0] == '?' ? piece.substr(1) : piece);
    if (IsDataCipher(name) && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(std::move(name));
    }
  }
  if (out.empty()) return BadConfig(key + ": no supported cipher in " + args[0]);
  return out;
}

// Handles one directive line; false in `handled` for unknown directives.
Error ParseDirective(const std::string& key, const std::vector<std::string>& args,
                     const fs::path& dir, OpenVPNOptions& o, ParseState& st, bool& handled) {
  // Set first and taken back only in the last branch, so the branches that return early still
  // count as handled.
  handled = true;
  if (key == "remote") {
    // host [port [proto]]; without a port, "port"/"rport" or 1194 holds.
    if (args.empty() || args.size() > 3 || args[0].empty() ||
        (args.size() >= 2 && args[1].empty())) {
      return BadConfig("remote needs a host, then a port and a protocol at most");
    }
    // Empty port, protocol and family mean "not stated". ReadConfigFile fills in the port at the
    // end, and Remotes() falls back to the general protocol.
    RemoteEntry r{args[0], args.size() >= 2 ? args[1] : "", "", ""};
    if (args.size() == 3) {
      auto p = ProtoOf(args[2]);
      if (!p.Ok()) return p.Err();
      r.Proto = p->proto;
      r.Family = p->family;
    }
    // The single fields follow the last "remote" line, while the list keeps each of them in file
    // order.
    o.Remote = r.Host;
    o.Port = r.Port;
    o.Remotes.push_back(std::move(r));
  } else if (key == "port" || key == "rport") {
    if (args.size() != 1 || !IsPort(args[0])) return BadConfig(key + " expects a port number");
    // Only noted here and applied once the file is read, so it also reaches "remote" lines that
    // stand above it.
    st.defaultPort = args[0];
  } else if (key == "remote-random") {
    o.RemoteRandom = true;
  } else if (key == "server-poll-timeout") {
    auto secs = args.size() == 1 ? Seconds(args[0]) : std::nullopt;
    // Unlike the other second counts, zero is refused here.
    if (!secs || *secs == 0) return BadConfig("server-poll-timeout expects a number of seconds");
    o.ServerPollTimeout = *secs;
  } else if (key == "proto") {
    if (args.size() != 1) return BadConfig("proto needs one arg");
    auto p = ProtoOf(args[0]);
    if (!p.Ok()) return p.Err();
    // Serves the remotes that name no protocol of their own. Remotes() looks it up late, so this
    // line may stand before or after them.
    o.Proto = p->proto;
    o.Family = p->family;
  } else if (key == "remote-cert-tls") {
    if (args.size() != 1 || args[0] != "server")
      return BadConfig("remote-cert-tls: only server is supported");
    o.RemoteCertTLS = args[0];
  } else if (key == "verify-x509-name") {
    // Its arguments were split with quotes in mind (the name may hold blanks).
    if (args.empty() || args.size() > 2 || args[0].empty())
      return BadConfig("verify-x509-name needs a name");
    // Without a second argument the name is compared as a "subject".
    const std::string type = args.size() == 2 ? args[1] : "subject";
    if (!OneOf(type, {"subject", "name", "name-prefix"})) {
      return BadConfig("verify-x509-name: unknown type " + type);
    }
    o.VerifyX509Name = args[0];
    o.VerifyX509Type = type;
  } else if (IsHarmless(key)) {
    // Settings of a system VPN client (adapter, routes, scripts, retries,
    // logging) that mean nothing here.
  } else if (key == "cipher") {
    if (args.size() != 1) return BadConfig("cipher expects one arg");
    // Matched as written, in upper case, whereas the data-ciphers directives accept any case.
    if (!OneOf(args[0], {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-128-GCM", "AES-192-GCM",
                         "AES-256-GCM", "CHACHA20-POLY1305"})) {
      return BadConfig("unsupported cipher: " + args[0]);
    }
    o.Cipher = args[0];
  } else if (key == "data-ciphers" || key == "ncp-ciphers") {
    auto list = DataCipherList(key, args);
    if (!list.Ok()) return list.Err();
    // A later list replaces an earlier one; the two are not merged.
    o.DataCiphers = std::move(*list);
  } else if (key == "data-ciphers-fallback") {
    if (args.size() != 1) return BadConfig("data-ciphers-fallback expects one arg");
    if (!IsDataCipher(Upper(args[0]))) {
      return BadConfig("data-ciphers-fallback: unsupported cipher: " + args[0]);
    }
    o.DataCiphersFallback = Upper(args[0]);
  } else if (key == "auth") {
    if (args.size() != 1) return BadConfig("invalid auth entry");
    if (!OneOf(args[0], {"SHA1", "SHA256", "SHA512"})) {
      return BadConfig("unsupported auth: " + args[0]);
    }
    o.Auth = args[0];
  } else if (key == "ca" || key == "cert" || key == "key") {
    // A file, or "[inline]" for the block of the same name. The later line
    // or block wins.
    std::string& path = key == "ca" ? o.CAPath : key == "cert" ? o.CertPath : o.KeyPath;
    // The path and the block are two sources for the same item. Whichever is set later clears the
    // other, so that only one of them is filled.
    std::vector<uint8_t>& block = key == "ca" ? o.CA : key == "cert" ? o.Cert : o.Key;
    if (args.size() == 1 && args[0] == kInline) {
      path.clear();
      // The block is left alone, as it may have come before this line. The mark is checked after
      // the last line, when its place no longer matters.
      st.inlineMarked.push_back(key);
      return {};
    }
    auto p = ResolvePath(args, dir, key, key);
    if (!p.Ok()) return p.Err();
    path = UTF8FromPath(*p);
    block.clear();
  } else if (key == "auth-user-pass") {
    auto p = ResolvePath(args, dir, "auth", key);
    // ResolvePath wants exactly one argument, so the directive without a file is an error.
    if (!p.Ok()) return p.Err();
    if (Error err = ReadCredentials(*p, o); err) return err;
  } else if (key == "compress" || key == "comp-lzo") {
    auto c = CompressionOf(key, args);
    if (!c.Ok()) return c.Err();
    o.Compress = *c;
  } else if (key == "allow-compression") {
    if (args.size() > 1 || (args.size() == 1 && !OneOf(args[0], {"yes", "no", "asym"}))) {
      return BadConfig("allow-compression expects yes, no or asym");
    }
    o.AllowCompression = args.empty() ? "yes" : args[0];
  } else if (key == "ns-cert-type") {
    if (args.size() != 1 || args[0] != "server")
      return BadConfig("ns-cert-type: only server is supported");
    o.NSCertType = args[0];
  } else if (key == "tls-version-max") {
    if (args.empty()) {
      o.TLSMaxVer = "1.3";
    } else if (args[0] == "1.2") {
      o.TLSMaxVer = "1.2";
    }
  } else if (key == "reneg-sec" || key == "tran-window") {
    // reneg-sec may carry a second, lower bound; the first number decides.
    const size_t most = key == "reneg-sec" ? 2 : 1;
    // "reneg-sec 3600 1800" gives 3600; the second number is allowed but not read. "tran-window"
    // takes a single number.
    auto secs = args.empty() || args.size() > most ? std::nullopt : Seconds(args[0]);
    if (!secs) return BadConfig(key + " expects a number of seconds");
    (key == "reneg-sec" ? o.RenegSec : o.TranWindow) = *secs;
  } else if (key == "ping" || key == "ping-restart" || key == "keepalive") {
    // keepalive PING PING-RESTART stands for both.
    const size_t want = key == "keepalive" ? 2 : 1;
    // The numbers are converted before they are counted, but used only after the test below, which
    // guarantees that the first and the last exist and are valid.
    std::vector<std::optional<int>> secs;
    for (const auto& a : args) secs.push_back(Seconds(a));
    if (args.size() != want || std::find(secs.begin(), secs.end(), std::nullopt) != secs.end()) {
      return BadConfig(key + " expects " + (want == 2 ? "two numbers" : "a number") +
                       " of seconds");
    }
    // "keepalive 10 60" sets Ping to 10 and PingRestart to 60. With "ping" or "ping-restart" the
    // first number is also the last, and only the matching field is written.
    if (key != "ping-restart") o.Ping = *secs[0];
    if (key != "ping") o.PingRestart = *secs.back();
  } else if (key == "tls-auth" || key == "tls-crypt") {
    // tls-auth FILE [DIRECTION]; tls-crypt FILE. Inline blocks set the key
    // without this line.
    const bool auth = key == "tls-auth";
    // Holds the first argument or nothing, so copying is fine even for an empty list. The checks
    // that follow return before an empty one is indexed.
    std::vector<std::string> file(args.begin(), args.begin() + std::min<size_t>(args.size(), 1));
    if (auth && args.size() == 2) {
      if (args[1] != "0" && args[1] != "1")
        return BadConfig("tls-auth: key direction must be 0 or 1");
      // Stored before the file is looked at, so "tls-auth [inline] 1" sets the direction too,
      // although the key itself comes from the block.
      o.KeyDirection = args[1][0] - '0';
    } else if (args.size() != 1) {
      return BadConfig(key + " expects a valid file");
    }
    if (file[0] == kInline) {
      st.inlineMarked.push_back(key);
      return {};
    }
    auto p = ResolvePath(file, dir, key, key);
    if (!p.Ok()) return p.Err();
    // The key is read and decoded right away, so the options hold its bytes and not the path.
    auto k = ReadStaticKeyFile(*p, key);
    if (!k.Ok()) return k.Err();
    (auth ? o.TLSAuthKey : o.TLSCryptKey) = std::move(*k);
  } else if (key == "key-direction") {
    if (args.size() != 1 || (args[0] != "0" && args[0] != "1")) {
      return BadConfig("key-direction expects 0 or 1");
    }
    o.KeyDirection = args[0][0] - '0';
  } else if (key == "tls-crypt-v2") {
    // A definite error: in the last branch it would only cause a warning and the connection would
    // go on without the key.
    return BadConfig("tls-crypt-v2 is not supported");
  } else if (key == "proxy-obfs4") {
    if (args.size() != 1) return BadConfig("proto-obfs4: need a properly configured proxy");
    o.ProxyOBFS4 = args[0];
  } else {
    handled = false;
  }
  return {};
}

void WriteStderr(std::string_view s) {
  // Written by length, since a view need not end in a NUL.
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// A file that cannot be read returns the plain read error; bad content returns ErrBadConfig. An
// unknown directive is only reported, to the sink if one is given and otherwise to stderr.
Result<OpenVPNOptions> ReadConfigFile(const fs::path& path, const WarningSink& warn) {
  auto lines = ReadLines(path);
  if (!lines.Ok()) return lines.Err();

  fs::path dir = path.parent_path();
  // A bare name such as "client.ovpn" has no parent path; "." lets its key files be looked up in
  // the current folder.
  if (dir.empty()) dir = ".";
  OpenVPNOptions o;
  // Holds when the file has no "proto" line.
  o.Proto = kProtoTCP;
  o.Compress = kCompressEmpty;

  // The inline blocks we read; the closing line of any of them closes
  // whatever block is open.
  static const std::vector<std::string> kBlocks = {"ca", "cert", "key", "tls-auth", "tls-crypt"};
  // Gives the block name, or an empty string if the line is no such tag. "</ca>" has 5 characters,
  // and taking off 2 in front and 1 behind leaves "ca". Tags with other names also give an empty
  // string and are then treated as ordinary lines.
  auto blockOf = [](const std::string& line, bool closing) -> std::string {
    const size_t open = closing ? 2 : 1;
    if (line.size() < open + 2 || line.back() != '>' ||
        line.compare(0, open, closing ? "</" : "<") != 0) {
      return "";
    }
    std::string name = line.substr(open, line.size() - open - 1);
    return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end() ? name : "";
  };
  std::string tag;  // the open inline block, or none
  std::string buf;
  ParseState st;
  for (size_t lineno = 0; lineno < lines->size(); ++lineno) {
    const std::string& raw = (*lines)[lineno];
    if (!raw.empty() && raw[0] == '#') continue;  // before trimming, on purpose
    std::string line(Trim(raw));

    // Tested before the open block takes the line, otherwise the closing tag would become part of
    // the content.
    if (!blockOf(line, true).empty()) {
      if (tag.empty() || buf.empty()) return BadConfig("empty inline tag: 0");
      std::vector<uint8_t> bytes(buf.begin(), buf.end());
      if (tag == "tls-auth" || tag == "tls-crypt") {
        // Static keys are decoded from their text to bytes here, while certificates and keys are
        // kept as the text of the block.
        auto key = ParseStaticKey(buf);
        if (!key.Ok()) return BadConfig(tag + ": " + key.Err().Text());
        (tag == "tls-auth" ? o.TLSAuthKey : o.TLSCryptKey) = std::move(*key);
      } else {
        (tag == "ca" ? o.CA : tag == "cert" ? o.Cert : o.Key) = std::move(bytes);
        (tag == "ca" ? o.CAPath : tag == "cert" ? o.CertPath : o.KeyPath).clear();
      }
      // Both must be reset: the tag decides how the next line is read, and leftover text would be
      // put in front of the next block.
      tag.clear();
      buf.clear();
      continue;
    }
    if (!tag.empty()) {
      // Lines are stored trimmed and with a single LF, whatever line ends the file uses. No line
      // in here is read as a directive, not even one that looks like an opening tag.
      buf += line;
      buf += '\n';
      continue;
    }
    // This name is not among the known blocks, so without the test its tag and its content would
    // pass as unsupported directives.
    if (line == "<tls-crypt-v2>") return BadConfig("tls-crypt-v2 is not supported");
    if (std::string name = blockOf(line, false); !name.empty()) {
      tag = name;
      continue;
    }

    auto parts = SplitAll(line, ' ');
    std::string key = parts.front();
    parts.erase(parts.begin());
    // Quoted arguments: a name that may hold blanks, and the cipher lists
    // the app adds in quotes ("data-ciphers 'AES-256-CBC'").
    if (key == "verify-x509-name" || key == "data-ciphers" || key == "ncp-ciphers" ||
        key == "data-ciphers-fallback") {
      // Splits the whole line again, so the first piece is the directive itself and is dropped.
      parts = SplitQuoted(line);
      parts.erase(parts.begin());
    }
    bool handled = false;
    // An error ends the reading and the options gathered so far are discarded.
    if (Error err = ParseDirective(key, parts, dir, o, st, handled); err) return err;
    if (!handled) {
      std::string msg = "warn: unsupported key in line " + std::to_string(lineno) + "\n";
      if (warn) {
        warn(msg);
      } else {
        WriteStderr(msg);
      }
    }
  }
  // For "ca", "cert" and "key" a path counts too, because a later line may have named a file in
  // place of the block.
  for (const auto& name : st.inlineMarked) {
    const bool present = name == "ca"         ? !o.CA.empty() || !o.CAPath.empty()
                         : name == "cert"     ? !o.Cert.empty() || !o.CertPath.empty()
                         : name == "key"      ? !o.Key.empty() || !o.KeyPath.empty()
                         : name == "tls-auth" ? !o.TLSAuthKey.empty()
                                              : !o.TLSCryptKey.empty();
    if (!present) return BadConfig(name + " [inline] needs a <" + name + "> block");
  }
  // "remote a" with "port 443" gives port 443, even if the port line comes last. Without a port
  // line the built-in default is used. Both the single field and the list need this.
  if (o.Port.empty() && !o.Remote.empty()) o.Port = st.defaultPort;
  for (auto& r : o.Remotes) {
    if (r.Port.empty()) r.Port = st.defaultPort;
  }
  return o;
}

// Expects exactly 256 bytes, that is 512 hexadecimal digits, between the two marker lines. Text
// before the first marker is ignored, and reading stops at the second. Inside, empty lines and
// lines starting with "#" are skipped, and any other character makes the text invalid.
Result<std::vector<uint8_t>> ParseStaticKey(std::string_view text) {
  static const Error kNotAKey = Error::NewError("not an OpenVPN static key");
  constexpr std::string_view kBegin = "-----BEGIN OpenVPN Static key V1-----";
  constexpr std::string_view kEnd = "-----END OpenVPN Static key V1-----";
  std::vector<uint8_t> key;
  bool inside = false, done = false;
  // The first digit of a pair while it waits for the second, or -1. For "a5" it holds 10, and 10
  // << 4 | 5 gives 165 (0xa5). It lives across lines, so a pair may be split by a line end.
  int high = -1;
  size_t start = 0;
  // The start may equal the size, so a last line without LF is still handled. After it the start
  // is one past the size, which ends the loop.
  while (start <= text.size() && !done) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = Trim(text.substr(start, nl - start));
    start = nl + 1;
    if (line == kBegin) {
      if (inside) return kNotAKey;
      inside = true;
      continue;
    }
    if (line == kEnd) {
      done = inside;
      if (!inside) return kNotAKey;
      continue;
    }
    if (!inside || line.empty() || line[0] == '#') continue;
    for (char c : line) {
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return kNotAKey;
      if (high < 0) {
        high = v;
      } else {
        key.push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
      }
      // Stops at byte 257, so overlong input is not collected first.
      if (key.size() > 256) return kNotAKey;
    }
  }
  // Refuses a missing end marker, a digit left without its partner, and a key that is too short.
  if (!done || high >= 0 || key.size() != 256) return kNotAKey;
  return key;
}

// Two ways satisfy this: authority, certificate and key together, each as a path or a block, or a
// user name with a password. A partial set of the first does not count.
bool OpenVPNOptions::HasAuthInfo() const {
  const bool ca = !CAPath.empty() || !CA.empty();
  const bool cert = !CertPath.empty() || !Cert.empty();
  const bool key = !KeyPath.empty() || !Key.empty();
  if (ca && cert && key) return true;
  return !Username.empty() && !Password.empty();
}

std::string OpenVPNOptions::ServerOptionsString() const {
  // Without "cipher" the one most likely negotiated stands in: a server
  // only compares this text with its own and warns.
  std::string cipher = Cipher;
  if (cipher.empty()) cipher = DataCiphersFallback;
  if (cipher.empty()) {
    auto offered = OfferedCiphers();
    if (!offered.empty()) cipher = offered.front();
  }
  if (cipher.empty()) return "";
  auto fields = SplitAll(cipher, '-');
  // The size is the second part of the name: "AES-256-CBC" gives "256". The ChaCha20 name has
  // "POLY1305" in that place, so its size is written out.
  std::string keysize = cipher == "CHACHA20-POLY1305" ? "256" : fields.size() > 1 ? fields[1] : "";
  std::string proto =
      std::string(Proto == kProtoTCP ? "TCP" : "UDP") + (Family == "6" ? "v6" : "v4");
  std::string s = "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto " + proto + ",cipher " +
                  cipher + ",auth " + (Auth.empty() ? "SHA1" : Auth) + ",keysize " + keysize +
                  ",key-method 2,tls-client";
  if (Compress == kCompressLZONo) {
    s += ",lzo-comp no";
  } else if (Compress == kCompressLZO) {
    s += ",comp-lzo";
  } else if (!Compress.empty() && Compress != kCompressEmpty) {
    s += ",compress " + Compress;
  }
  return s;
}

// An empty result means that nothing is offered, which happens when the file names only "cipher".
// With neither setting the default list is offered.
std::vector<std::string> OpenVPNOptions::OfferedCiphers() const {
  if (!DataCiphers.empty()) return DataCiphers;
  if (!Cipher.empty()) return {};
  return SplitAll(kDefaultDataCiphers, ':');
}

Result<std::string> OpenVPNOptions::NegotiatedCipher(std::string_view pushed) const {
  if (!pushed.empty()) {
    // The server's spelling may differ in case, while the offered names are compared in upper
    // case.
    const std::string name = Upper(pushed);
    const auto offered = OfferedCiphers();
    // With an offer the pushed name must be in it: if only AES-256-GCM is offered, "aes-256-gcm"
    // is accepted and AES-128-GCM fails. Without one, any cipher the data channel can use will do.
    if (offered.empty() ? IsDataCipher(name)
                        : std::find(offered.begin(), offered.end(), name) != offered.end()) {
      return name;
    }
    return ErrNegotiation.WithDetail("the server pushed " + std::string(pushed) + ", which " +
                                     (offered.empty() ? std::string("the data channel cannot use")
                                                      : "data-ciphers does not offer"));
  }
  // Reached when the server pushed nothing. An explicit "cipher" goes before the fallback, and
  // with neither there is nothing to agree on.
  if (!Cipher.empty()) return Cipher;
  if (!DataCiphersFallback.empty()) return DataCiphersFallback;
  return ErrNegotiation.WithDetail(
      "the server negotiated no cipher; name its cipher with data-ciphers-fallback");
}

// Compares in upper case only, which is why the callers that accept any case convert the name
// first.
bool IsDataCipher(std::string_view name) {
  for (std::string_view c : {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305", "AES-256-CBC",
                             "AES-192-CBC", "AES-128-CBC"}) {
    if (name == c) return true;
  }
  return false;
}

Result<std::string> CompressionOf(std::string_view directive,
                                  const std::vector<std::string>& args) {
  // A bare "comp-lzo" means the same as "yes" and "adaptive". Any other directive name is treated
  // as "compress" further down.
  if (directive == "comp-lzo") {
    if (args.empty() || (args.size() == 1 && (args[0] == "yes" || args[0] == "adaptive"))) {
      return std::string(kCompressLZO);
    }
    if (args.size() == 1 && args[0] == "no") return std::string(kCompressLZONo);
    return BadConfig("comp-lzo expects yes, no or adaptive");
  }
  if (args.size() > 1) return BadConfig("compress expects one algorithm at most");
  const std::string alg = args.empty() ? "" : args[0];
  // Without an algorithm only the framing is on, as with stub. "migrate" is
  // a server's setting: it pushes the framing it wants.
  if (alg.empty() || alg == "stub") return std::string(kCompressStub);
  if (alg == "migrate") return std::string(kCompressEmpty);
  // These settings are spelled like the algorithms themselves, so the argument is returned
  // unchanged.
  for (const char* c : {kCompressLZO, kCompressLZ4, kCompressStubV2, kCompressLZ4V2}) {
    if (alg == c) return alg;
  }
  return BadConfig("compress: unknown algorithm " + alg);
}

// Starts with a working logger and tracer. The options that replace them ignore null, so code
// using them after NewConfig does not meet an empty pointer from there.
Config::Config() : logger_(NewDefaultLogger()), tracer_(std::make_shared<model::DummyTracer>()) {}

config::Remote Config::Remote() const {
  config::Remote r;
  r.IPAddr = options_.Remote;
  r.Protocol = options_.Proto;
  r.Family = options_.Family;
  // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
  // "2001:db8::1" with 1194 gives "[2001:db8::1]:1194".
  if (options_.Remote.find(':') != std::string::npos) {
    r.Endpoint = "[" + options_.Remote + "]:" + options_.Port;
  } else {
    r.Endpoint = options_.Remote + ":" + options_.Port;
  }
  return r;
}

std::vector<config::Remote> Config::Remotes() const {
  std::vector<config::Remote> out;
  for (const auto& e : options_.Remotes) {
    config::Remote r;
    r.IPAddr = e.Host;
    r.Protocol = e.Proto.empty() ? options_.Proto : e.Proto;
    // Protocol and family are taken as a pair. With "proto udp6" and "remote h 443 tcp" the family
    // is empty and not "6", since the entry states its own form.
    r.Family = e.Proto.empty() ? options_.Family : e.Family;
    r.Endpoint = e.Host.find(':') != std::string::npos ? "[" + e.Host + "]:" + e.Port
                                                       : e.Host + ":" + e.Port;
    out.push_back(std::move(r));
  }
  // Options filled in by hand may lack the list; the single fields then give one entry, so the
  // result is not empty.
  if (out.empty()) out.push_back(Remote());
  if (options_.RemoteRandom && out.size() > 1) {
    // One generator serves all Config objects, and the lock keeps threads from using it at the
    // same time. Only the local list is shuffled, so the options keep the file order and each call
    // draws a new one.
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mu);
    std::shuffle(out.begin(), out.end(), rng);
  }
  return out;
}

// Later options win where they set the same thing: WithOpenVPNOptions after WithConfigFile
// replaces all that the file gave. On an error the half-built Config is dropped.
Result<Config> NewConfig(std::vector<Option> options) {
  Config c;
  for (auto& opt : options) {
    // Calling an empty std::function would throw, so such entries are skipped.
    if (!opt) continue;
    if (Error err = opt(c); err) return err;
  }
  return c;
}

Option WithConfigFile(fs::path path) {
  // The file is read when NewConfig runs the option, not when the option is created, so read
  // errors surface there.
  return [path = std::move(path)](Config& c) -> Error {
    auto o = ReadConfigFile(path);
    if (!o.Ok()) return o.Err().Wrap("cannot parse config file");
    // The check belongs to the file path alone; WithOpenVPNOptions stores its options without it.
    // It comes before the assignment, so a refused file leaves the Config as it was.
    if (!o->HasAuthInfo()) return ErrMissingAuthInfo;
    c.options_ = std::move(*o);
    return {};
  };
}

Option WithLogger(std::shared_ptr<model::Logger> logger) {
  return [logger = std::move(logger)](Config& c) -> Error {
    // Null keeps the logger that is already set.
    if (logger) c.logger_ = logger;
    return {};
  };
}

Option WithHandshakeTracer(std::shared_ptr<model::HandshakeTracer> tracer) {
  return [tracer = std::move(tracer)](Config& c) -> Error {
    if (tracer) c.tracer_ = tracer;
    return {};
  };
}

Option WithOpenVPNOptions(config::OpenVPNOptions options) {
  return [options = std::move(options)](Config& c) -> Error {
    // Copied and not moved, so the same Option can be applied to more than one Config.
    c.options_ = options;
    return {};
  };
}

std::shared_ptr<model::Logger> NewDefaultLogger() {
  return std::make_shared<model::StderrLogger>();
}

}  // namespace engine::config
