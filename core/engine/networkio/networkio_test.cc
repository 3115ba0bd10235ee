/*
 * Drives the packet framing layer from both ends: a plain-socket Peer plays the server on
 * loopback, while a Fixture dials it through the logging dialer and the system dialer. Tests then
 * read, write, close or replace the resulting connection and compare the packets with the raw
 * bytes the Peer saw or sent. With TCP the Peer has to Accept before it can exchange data; with
 * UDP it has to Recv one datagram first, because that is where it learns the address that Send
 * answers. Scripted connections and dialers stand in for real sockets where a test needs a chosen
 * error or a count of calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/model/capture_logger.h"
#include "core/engine/networkio/networkio.h"
#include "core/engine/networkio/sysdialer.h"
#include "core/testing/test_socket.h"

namespace engine::networkio {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using runtimex::Context;

// A loopback peer on plain sockets; every socket is closed on destruction.
class Peer {
 public:
  explicit Peer(int type) : type_(type) {
    fd_ = testsock::open(type);
    sockaddr_in a{};
    // sin_port stays 0 here, so the system picks a free port and tests running side by side do not
    // collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      // The backlog lets a client's connect finish before Accept is called, which is why a test
      // can dial and then accept on one thread.
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // Reads back the port the system picked; Address hands it to clients and Up binds to it again.
    testsock::Length len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    testsock::setReceiveTimeout(fd_, 10s);  // no test waits on the peer forever
  }
  ~Peer() {
    CloseClient();
    testsock::close(fd_);
  }

  // The text before the port is ten characters long, and the system dialer test cuts the port out
  // by that length.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // TCP: accepts the client. UDP: learns the client from its first datagram.
  void Accept() {
    // For UDP this does nothing, so tests can call it for either type; the client's address is
    // recorded in Recv.
    if (type_ == SOCK_STREAM) {
      client_ = ::accept(fd_, nullptr, nullptr);
      ASSERT_NE(client_, testsock::kNone);
      testsock::setReceiveTimeout(client_, 10s);
    }
  }
  // TCP may accept only part of the data per call, so the loop goes on from the offset reached.
  // UDP sends one whole datagram to the last sender Recv saw, so a Recv has to come first.
  void Send(const Bytes& b) {
    if (type_ == SOCK_STREAM) {
      size_t off = 0;
      while (off < b.size()) {
        long n = testsock::send(client_, b.data() + off, b.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
      }
    } else {
      ASSERT_EQ(
          testsock::sendTo(fd_, b.data(), b.size(), reinterpret_cast<sockaddr*>(&from_), fromLen_),
          static_cast<long>(b.size()));
    }
  }
  // TCP: exactly n bytes. UDP: one datagram (n is the buffer size).
  Bytes Recv(size_t n) {
    Bytes b(n);
    if (type_ == SOCK_STREAM) {
      size_t off = 0;
      while (off < n) {
        long r = testsock::recv(client_, b.data() + off, n - off);
        // A close, an error or the receive timeout ends the loop early. The result is cut to the
        // bytes that arrived, so the caller's comparison fails on a short vector.
        if (r <= 0) break;
        off += static_cast<size_t>(r);
      }
      b.resize(off);
    } else {
      // recvFrom takes the room for the address in this variable and overwrites it with the length
      // used, so it is set again before each call.
      fromLen_ = sizeof from_;
      long r = testsock::recvFrom(fd_, b.data(), n, reinterpret_cast<sockaddr*>(&from_), &fromLen_);
      b.resize(r < 0 ? 0 : static_cast<size_t>(r));
    }
    return b;
  }
  // UDP: the server goes away (datagrams to its port are refused) and comes
  // back on the same port, remembering its client.
  void Down() {
    testsock::close(fd_);
    fd_ = testsock::kNone;
  }
  // The port must be the old one: the client's UDP socket is connected and takes datagrams only
  // from the address and port it dialed.
  void Up() {
    fd_ = testsock::open(type_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void CloseClient() {
    if (client_ != testsock::kNone) {
      testsock::close(client_);
      // Forgetting the handle makes a second call harmless, as when a test closes the client and
      // the destructor then runs.
      client_ = testsock::kNone;
    }
  }

 private:
  int type_;
  testsock::Socket fd_ = testsock::kNone;
  testsock::Socket client_ = testsock::kNone;
  uint16_t port_ = 0;
  // Sender of the latest UDP datagram, written by Recv and used as the destination by Send.
  sockaddr_storage from_{};
  testsock::Length fromLen_ = 0;
};

// Deterministic bytes that repeat only every 256 positions, because 7 is odd: 1, 8, 15 and so on,
// with index 36 giving 253 and index 37 wrapping from 260 to 4. Lost or shifted bytes therefore
// show up in a comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Builds the TCP wire form by hand: a two-byte length, high byte first, then the payload. 300
// bytes get the prefix 0x01 0x2C. The length has to fit 16 bits, so p may hold at most 65535
// bytes.
Bytes Framed(const Bytes& p) {
  Bytes f{static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// Member order matters: dialer is built from log and *sys, so both are declared before it and
// destroyed after it.
struct Fixture {
  model::CaptureLogger log;
  std::unique_ptr<model::Dialer> sys = NewSystemDialer();
  Dialer dialer{log, *sys};

  // A failed dial is recorded without stopping the test and gives null, so callers assert on the
  // pointer before using it.
  std::shared_ptr<FramingConn> Dial(const std::string& network, const std::string& address) {
    auto c = dialer.DialContext(Context::Background(), network, address);
    EXPECT_TRUE(c.Ok()) << c.Err().Text();
    return c.Ok() ? *c : nullptr;
  }
};

// What a TCP client reads when the server sends `wire` and then closes.
struct StreamReadCase {
  std::string name;
  Bytes wire;
  std::optional<Bytes> want;  // nullopt: an error
  // Read only when want is nullopt, so successful cases leave it null.
  const Error* wantErr;
};

class StreamReadTest : public ::testing::TestWithParam<StreamReadCase> {};

TEST_P(StreamReadTest, ReadsOnePacketOrFails) {
  const StreamReadCase& tc = GetParam();
  Peer server(SOCK_STREAM);
  Fixture f;
  auto conn = f.Dial("tcp", server.Address());
  ASSERT_TRUE(conn);
  server.Accept();
  server.Send(tc.wire);
  // Bytes already sent stay readable after the close, so the client first gets the wire content
  // and then the end of the stream.
  server.CloseClient();
  Result<Bytes> got = conn->ReadRawPacket();
  if (tc.want) {
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(*got, *tc.want);
  } else {
    ASSERT_FALSE(got.Ok());
    EXPECT_TRUE(got.Err().Is(*tc.wantErr)) << got.Err().Text();
  }
  EXPECT_FALSE(conn->Close());
}

// The end of the stream on a packet boundary is ErrEOF, while one inside a prefix or a body is
// ErrUnexpectedEOF: 0x00 0x05 announces five bytes and only two follow. A zero length is a valid
// empty packet and no end of stream. 65535 is the largest length two bytes can announce.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReadTest,
    ::testing::Values(
        StreamReadCase{"ZeroLengthIsEmptyPacket", {0x00, 0x00}, Bytes{}, nullptr},
        StreamReadCase{"ThreeBytes", {0x00, 0x03, 'a', 'b', 'c'}, Bytes{'a', 'b', 'c'}, nullptr},
        StreamReadCase{
            "OnlyFirstPacketOfTwo", {0x00, 0x01, 'x', 0x00, 0x01, 'y'}, Bytes{'x'}, nullptr},
        StreamReadCase{"Largest", Framed(Pattern(65535)), Pattern(65535), nullptr},
        StreamReadCase{"ClosedBeforePrefix", {}, std::nullopt, &bytesx::ErrEOF},
        StreamReadCase{"ClosedMidPrefix", {0x00}, std::nullopt, &bytesx::ErrUnexpectedEOF},
        StreamReadCase{
            "ClosedMidPacket", {0x00, 0x05, 'a', 'b'}, std::nullopt, &bytesx::ErrUnexpectedEOF}),
    [](const auto& info) { return info.param.name; });

// Writes on both framings: the limit and what reaches the peer.
struct WriteCase {
  std::string name;
  int type;
  size_t size;
  // True when the framing itself has to refuse the size with ErrPacketTooLarge; a refusal by the
  // socket does not count.
  bool tooLarge;
};

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, LimitAndWire) {
  const WriteCase& tc = GetParam();
  Peer server(tc.type);
  Fixture f;
  auto conn = f.Dial(tc.type == SOCK_STREAM ? "tcp" : "udp", server.Address());
  ASSERT_TRUE(conn);
  server.Accept();
  const Bytes p = Pattern(tc.size);
  Error err = conn->WriteRawPacket(p);
  if (tc.tooLarge) {
    ASSERT_TRUE(err.Is(ErrPacketTooLarge));
    EXPECT_EQ(err.Text(), "openvpn: packet too large");
    // Stops here because nothing is due at the peer, and a Recv would only wait for its timeout.
    return;
  }
  // 65507 is the 65535-byte limit of an IPv4 packet less 20 bytes of IP header and 8 of UDP
  // header.
  if (tc.type == SOCK_DGRAM && tc.size > 65507) {
    // Within the framing's limit, but more than one IPv4 datagram can hold:
    // the socket refuses it, not the framing.
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(ErrPacketTooLarge)) << err.Text();
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  if (tc.type == SOCK_STREAM) {
    // Two more bytes than the packet for the length prefix, so an empty packet is seen as two zero
    // bytes.
    EXPECT_EQ(server.Recv(tc.size + 2), Framed(p));
  } else {
    // The buffer is larger than a UDP datagram can be, so extra bytes such as a stray prefix would
    // show and not be cut off.
    EXPECT_EQ(server.Recv(70000), p);
  }
  conn->Close();
}

// 65535 and 65536 lie on either side of the framing limit. The limit is the same for UDP, although
// no prefix goes out there.
INSTANTIATE_TEST_SUITE_P(Cases, WriteTest,
                         ::testing::Values(WriteCase{"TcpEmpty", SOCK_STREAM, 0, false},
                                           WriteCase{"Tcp65535", SOCK_STREAM, 65535, false},
                                           WriteCase{"Tcp65536", SOCK_STREAM, 65536, true},
                                           WriteCase{"UdpEmpty", SOCK_DGRAM, 0, false},
                                           WriteCase{"Udp65507", SOCK_DGRAM, 65507, false},
                                           WriteCase{"Udp65535", SOCK_DGRAM, 65535, false},
                                           WriteCase{"Udp65536", SOCK_DGRAM, 65536, true}),
                         [](const auto& info) { return info.param.name; });

// One packet at a time, or a burst of every datagram waiting (one
// recvmmsg on Linux): the two ways the reader takes packets.
using ReadFn = std::function<Result<Bytes>(FramingConn&)>;
struct Reader {
  const char* name;
  ReadFn read;
};
// Both entries give one packet per call, so a datagram test can run the same steps and
// expectations over either way of reading.
const Reader kReaders[] = {
    {"ReadRawPacket", [](FramingConn& c) { return c.ReadRawPacket(); }},
    {"ReadRawPackets",
     [](FramingConn& c) -> Result<Bytes> {
       std::vector<Bytes> out;
       // A maximum of 1 makes the burst call comparable to a single read, even when more datagrams
       // are waiting.
       Result<size_t> n = c.ReadRawPackets(out, 1);
       if (!n.Ok()) return n.Err();
       EXPECT_EQ(*n, 1u);
       EXPECT_EQ(out.size(), 1u);
       // The expectations above do not stop the function, so an empty burst must not be indexed.
       return out.empty() ? Bytes{} : out[0];
     }},
};

TEST(DatagramTest, EachDatagramIsOnePacket) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    Peer server(SOCK_DGRAM);
    Fixture f;
    auto conn = f.Dial("udp", server.Address());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->LocalAddr().Network(), "udp");
    ASSERT_FALSE(conn->WriteRawPacket(Bytes{1}));
    ASSERT_EQ(server.Recv(10), Bytes{1});  // learn the client's address
    // All four are sent before the first read, so the reads also show that waiting datagrams keep
    // their order and borders. The empty one has to arrive as a packet of its own.
    for (const Bytes& p : {Bytes{}, Pattern(1), Pattern(1400), Pattern(65507)}) {
      server.Send(p);
    }
    for (const Bytes& want : {Bytes{}, Pattern(1), Pattern(1400), Pattern(65507)}) {
      Result<Bytes> got = reader.read(*conn);
      ASSERT_TRUE(got.Ok()) << got.Err().Text();
      EXPECT_EQ(*got, want);
    }
  }
}

// A burst holds every datagram already waiting, whole and in order, at most
// `max`; the rest come with the next read, in buffers reused from the last.
TEST(DatagramTest, BurstTakesWhatWaitsUpToMax) {
  Peer server(SOCK_DGRAM);
  Fixture f;
  auto conn = f.Dial("udp", server.Address());
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->WriteRawPacket(Bytes{1}));
  ASSERT_EQ(server.Recv(10), Bytes{1});
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 40; i++) {
    // Sizes climb in steps of 37, from an empty datagram to 1443 bytes for i = 39, and the first
    // byte carries the index where there is one.
    Bytes p = Pattern(i * 37 % 1500);
    if (!p.empty()) p[0] = static_cast<uint8_t>(i);
    sent.push_back(p);
    server.Send(p);
  }
  std::this_thread::sleep_for(20ms);  // all of them waiting at the socket
  // burst lives across the loop so that its buffers are reused. With all 40 waiting, the reads
  // give 16, 16 and 8, and the last one has to shrink the vector from 16 entries to 8.
  std::vector<Bytes> got, burst;
  // Each successful read yields at least one datagram, so 40 reads are enough even if they arrive
  // singly.
  for (int reads = 0; got.size() < sent.size() && reads < 40; reads++) {
    Result<size_t> n = conn->ReadRawPackets(burst, 16);
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, 16u);
    ASSERT_EQ(burst.size(), *n);
    // Copies the packets so that burst keeps its buffers for the next read.
    got.insert(got.end(), burst.begin(), burst.end());
  }
  EXPECT_EQ(got, sent);
}

// A datagram sent while the server is down comes back as ICMP "port
// unreachable", which a connected UDP socket reports on its next read. The
// reader keeps listening and gets what the restarted server sends.
TEST(DatagramTest, RefusedReadKeepsListeningForARestartedServer) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    Peer server(SOCK_DGRAM);
    Fixture f;
    auto conn = f.Dial("udp", server.Address());
    ASSERT_TRUE(conn);
    // This first exchange gives the server the client's address, which it still needs after the
    // restart to send unasked.
    ASSERT_FALSE(conn->WriteRawPacket(Bytes{1}));
    ASSERT_EQ(server.Recv(10), Bytes{1});
    server.Down();
    // The write itself succeeds, since a UDP send does not wait for an answer; the refusal reaches
    // the socket afterwards.
    ASSERT_FALSE(conn->WriteRawPacket(Bytes{2}));
    std::this_thread::sleep_for(20ms);  // let the refusal arrive before the read
    // The read runs on its own thread because it has to outlast the refusal and may already be
    // waiting while the server is still coming back.
    auto read = std::async(std::launch::async, [&] { return reader.read(*conn); });
    server.Up();
    server.Send(Bytes{3});
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    Result<Bytes> got = read.get();
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(*got, Bytes{3});
  }
}

// A socket whose every call fails with the error given (or passes, when
// none), as the system's do while the machine has no way to the server.
class FailingSocket final : public model::NetConn {
 public:
  Error readErr, writeErr;
  int reads = 0;

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Only the first Read fails, whereas Write fails as long as writeErr is set. A reader that
    // tries again therefore gets a packet on its second call.
    if (reads++ == 0 && readErr) return readErr;
    // One byte without a length prefix is a whole packet only under datagram framing. The caller's
    // buffer must not be empty.
    buf[0] = 7;
    return size_t{1};
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (writeErr) return writeErr;
    return data.size();
  }
  Error Close() override { return {}; }
  model::Addr LocalAddr() const override { return model::Addr("udp", "10.0.0.5:4000"); }
  model::Addr RemoteAddr() const override { return model::Addr("udp", "10.0.0.1:1194"); }
  Error SetReadDeadline(model::Deadline) override { return {}; }
  Error SetWriteDeadline(model::Deadline) override { return {}; }
};

// No route, the network down or our address gone: the datagram is lost and
// the session goes on; any other failure still ends it.
TEST(DatagramTest, UnreachableNetworkLosesTheDatagramOnly) {
  // The two errors differ in more than their text: the first carries ErrNetUnreachable, the second
  // carries no such mark.
  const Error unreachable = Error::Carrying("write udp 10.0.0.1:1194: network is unreachable",
                                            {model::ErrNetUnreachable});
  const Error refused = Error::NewError("write udp 10.0.0.1:1194: connection refused");
  struct Case {
    const char* name;
    Error err;
    // Whether the write has to report the error. The read is expected to recover in both cases.
    bool fails;
  } cases[] = {{"unreachable", unreachable, false}, {"refused", refused, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = std::make_shared<FailingSocket>();
    sock->writeErr = c.err;
    sock->readErr = c.err;
    auto conn = NewFramingConn(sock);
    // A true value means that an error came back, so the unreachable case must look like a
    // successful write.
    EXPECT_EQ(bool(conn->WriteRawPacket(Bytes{1})), c.fails);
    // An ICMP unreachable for an earlier datagram is skipped like a refusal.
    Result<Bytes> got = conn->ReadRawPacket();
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(*got, Bytes{7});
  }
}

// The session moves to a new socket while a read waits on the old one: the
// read goes on with the new socket, writes go out of it, and the old one is
// closed. Close then ends the new one, and a socket handed in later.
TEST(RoamingConnTest, ReplaceMovesReadsAndWritesToTheNewSocket) {
  Peer first(SOCK_DGRAM), second(SOCK_DGRAM);
  Fixture f;
  auto firstConn = f.Dial("udp", first.Address());
  ASSERT_TRUE(firstConn);
  auto conn = std::make_shared<RoamingConn>(firstConn);
  ASSERT_FALSE(conn->WriteRawPacket(Bytes{1}));
  ASSERT_EQ(first.Recv(10), Bytes{1});
  auto read = std::async(std::launch::async, [&] { return conn->ReadRawPacket(); });
  // The timeout shows that the read has not returned, so the replacement below happens with that
  // read outstanding.
  EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);

  auto secondConn = f.Dial("udp", second.Address());
  ASSERT_TRUE(secondConn);
  conn->Replace(secondConn);
  // The test kept its own pointer to the first connection, which lets it check that Replace has
  // closed it by the time it returns.
  EXPECT_TRUE(firstConn->WriteRawPacket(Bytes{9}).Is(model::ErrNetClosed));
  EXPECT_EQ(conn->LocalAddr().String(), secondConn->LocalAddr().String());
  // Besides checking the route of writes, this datagram tells the second peer where to send the
  // reply that ends the pending read.
  ASSERT_FALSE(conn->WriteRawPacket(Bytes{2}));
  ASSERT_EQ(second.Recv(10), Bytes{2});
  second.Send(Bytes{3});
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  Result<Bytes> got = read.get();
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ(*got, Bytes{3});

  // Starts another read on the replaced socket; whether Close finds it waiting or not yet begun,
  // it has to end with ErrNetClosed.
  read = std::async(std::launch::async, [&] { return conn->ReadRawPacket(); });
  EXPECT_FALSE(conn->Close());
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  got = read.get();
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(model::ErrNetClosed)) << got.Err().Text();
  auto late = f.Dial("udp", second.Address());
  ASSERT_TRUE(late);
  // After Close the wrapper must not come back to life: the socket handed in is closed at once,
  // and writes fail both on it and through the wrapper.
  conn->Replace(late);
  EXPECT_TRUE(late->WriteRawPacket(Bytes{4}).Is(model::ErrNetClosed));
  EXPECT_TRUE(conn->WriteRawPacket(Bytes{4}).Is(model::ErrNetClosed));
}

TEST(ConnTest, CloseWakesBlockedReadAndSecondCloseIsQuiet) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    Peer server(type);
    Fixture f;
    auto conn = f.Dial(type == SOCK_STREAM ? "tcp" : "udp", server.Address());
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [&] { return conn->ReadRawPacket(); });
    // Nothing was sent, so the read should still be waiting; this makes sure Close is tested
    // against a read in progress.
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(conn->Close());
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    Result<Bytes> r = read.get();
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(model::ErrNetClosed)) << r.Err().Text();
    EXPECT_FALSE(conn->Close()) << "a second Close reports no error";
    EXPECT_TRUE(conn->WriteRawPacket(Bytes{1}).Is(model::ErrNetClosed));
  }
}

// Close racing a reader and a writer in progress: both end promptly with an
// error and the socket is released once (sanitizer builds check the rest).
TEST(ConnTest, CloseRacingReadAndWrite) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    for (int round = 0; round < 20; ++round) {
      Peer server(type);
      Fixture f;
      auto conn = f.Dial(type == SOCK_STREAM ? "tcp" : "udp", server.Address());
      ASSERT_TRUE(conn);
      // Returns true at the first failed read. The peer sends nothing, so it is Close that ends
      // the wait.
      auto reader = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100000; ++i) {
          if (!conn->ReadRawPacket().Ok()) return true;
        }
        return false;
      });
      auto writer = std::async(std::launch::async, [&] {
        // The bound turns writes that keep succeeding after Close into a false result where an
        // open loop would never end. The TCP peer never reads, so a write may also be blocked on
        // full buffers when Close comes.
        for (int i = 0; i < 100000; ++i) {
          if (conn->WriteRawPacket(Bytes(100))) return true;
        }
        return false;
      });
      // The pause grows from 0 to 1900 microseconds over the 20 rounds, so Close meets the two
      // threads at different points.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      EXPECT_FALSE(conn->Close());
      ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
      ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(reader.get());
      EXPECT_TRUE(writer.get()) << "a write succeeded forever after Close";
    }
  }
}

TEST(ConnTest, ReadDeadline) {
  Peer server(SOCK_STREAM);
  Fixture f;
  auto conn = f.Dial("tcp", server.Address());
  ASSERT_TRUE(conn);
  // The deadline is a point in time and not a duration, so it is counted from now.
  ASSERT_FALSE(conn->SetReadDeadline(runtimex::Clock::now() + 20ms));
  Result<Bytes> r = conn->ReadRawPacket();
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().Is(model::ErrNetTimeout)) << r.Err().Text();
  // Clearing the deadline makes reads work again.
  ASSERT_FALSE(conn->SetReadDeadline(std::nullopt));
  // The timed-out read had consumed nothing, so the stream still stands at a packet border and the
  // next read starts with a whole prefix.
  server.Accept();
  server.Send(Framed(Bytes{9}));
  r = conn->ReadRawPacket();
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(*r, Bytes{9});
}

// Counts how often the socket underneath is closed.
class CountingConn final : public model::NetConn {
 public:
  // Atomic because the test below closes from several threads.
  std::atomic<int> closes{0};
  Result<size_t> Read(std::span<uint8_t>) override { return bytesx::ErrEOF; }
  Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  Error Close() override {
    closes++;
    // A further Close answers with an error, so a repeated close of the socket can show in the
    // callers' results as well as in the count.
    return closes == 1 ? Error{} : model::ErrNetClosed;
  }
  model::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  model::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  Error SetReadDeadline(model::Deadline) override { return {}; }
  Error SetWriteDeadline(model::Deadline) override { return {}; }
};

// Eight threads call Close on one wrapper: one call may reach the socket, and the others have to
// return without an error.
TEST(ConnTest, ConcurrentClosesTouchTheSocketOnce) {
  auto inner = std::make_shared<CountingConn>();
  auto conn = NewFramingConn(inner);
  std::vector<std::thread> ts;
  std::atomic<int> errors{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (conn->Close()) errors++;
    });
  }
  // The joins come before the checks so that both counters are final.
  for (auto& t : ts) t.join();
  EXPECT_EQ(inner->closes.load(), 1);
  EXPECT_EQ(errors.load(), 0);
}

// A dialer that fails with a known error.
class FailingDialer final : public model::Dialer {
 public:
  Error err = Error::NewError("dial tcp 10.0.0.1:1194: connection refused");
  Result<std::shared_ptr<model::NetConn>> DialContext(const Context&, std::string_view,
                                                      std::string_view) override {
    return err;
  }
};

TEST(DialerTest, FailureIsLoggedAndReturnedUnchanged) {
  model::CaptureLogger log;
  FailingDialer inner;
  Dialer d(log, inner);
  auto r = d.DialContext(Context::Background(), "tcp", "10.0.0.1:1194");
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().Is(inner.err));
  // Comparing the text as well as the identity rules out a wrapper that adds words of its own.
  EXPECT_EQ(r.Err().Text(), inner.err.Text());
  EXPECT_TRUE(log.Has("warn", "networkio: dial failed: " + inner.err.Text()));
}

TEST(DialerTest, ConnectsAndPicksFramingByNetwork) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const std::string net = type == SOCK_STREAM ? "tcp" : "udp";
    Peer server(type);
    Fixture f;
    auto conn = f.Dial(net, server.Address());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->LocalAddr().Network(), net);
    EXPECT_EQ(conn->RemoteAddr().String(), server.Address());
    EXPECT_TRUE(f.log.Has("debug", "networkio: connected to " + server.Address() + "/" + net));
    if (type == SOCK_STREAM) {
      // The cast gives null for another type, so this checks which framing was built and not just
      // that the dial worked.
      EXPECT_NE(dynamic_cast<StreamConn*>(conn.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<DatagramConn*>(conn.get()), nullptr);
    }
  }
}

TEST(SystemDialerTest, Errors) {
  auto sys = NewSystemDialer();
  int port;
  {
    // Leaving the block closes the listener, so a connect to its port should be refused.
    Peer closed(SOCK_STREAM);  // a port that was free a moment ago
    port = std::stoi(closed.Address().substr(10));
  }
  auto refused =
      sys->DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Err().Text().find("connection refused"), std::string::npos)
      << refused.Err().Text();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Canceled before the dial starts, so the expected error is the cancellation and not the outcome
  // of a connect.
  cancel();
  auto canceled = sys->DialContext(ctx, "tcp", "127.0.0.1:1");
  ASSERT_FALSE(canceled.Ok());
  EXPECT_TRUE(canceled.Err().Is(runtimex::ErrCanceled)) << canceled.Err().Text();

  struct Bad {
    const char* network;
    const char* address;
    const char* text;
  };
  // The last address has several colons and no brackets around the IPv6 host, so no port can be
  // told apart and it is rejected like an address without one.
  for (const Bad& b : {Bad{"sctp", "127.0.0.1:1", "dial sctp: unknown network sctp"},
                       Bad{"tcp", "127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
                       Bad{"udp", "::1:80", "dial udp ::1:80: missing port in address"}}) {
    auto r = sys->DialContext(Context::Background(), b.network, b.address);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), b.text);
  }
}

// The two workers between a real TCP server and the muxer's queues.
class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = f_.Dial("tcp", server_.Address());
    ASSERT_TRUE(conn_);
    server_.Accept();
    // Both queues have to exist before StartWorkers, which asserts that they are set and copies
    // the pointers. With capacity 0 a packet is handed directly to a receiver.
    svc_.MuxerToNetwork = std::make_shared<PacketQueue>(0);
    svc_.NetworkToMuxer = std::make_shared<PacketQueue>(0);
    auto cfg = config::NewConfig({config::WithLogger(log_)});
    ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
    svc_.StartWorkers(*cfg, manager_, conn_);
  }
  void TearDown() override {
    // What the tunnel's close does: close the socket, shut down, wait.
    conn_->Close();
    // Closing the socket ends the up worker's read, and this signal ends the down worker's wait on
    // its queue; waiting without both could hang. The retraction test runs the same steps itself,
    // so each has to bear a second call.
    manager_.StartShutdown();
    manager_.WaitWorkersShutdown();
  }

  Peer server_{SOCK_STREAM};
  Fixture f_;
  std::shared_ptr<model::CaptureLogger> log_ = std::make_shared<model::CaptureLogger>();
  workers::Manager manager_{log_};
  Service svc_;
  std::shared_ptr<FramingConn> conn_;
};

TEST_F(WorkersTest, MovesPacketsBothWays) {
  server_.Send(Framed(Bytes{}));
  server_.Send(Framed(Pattern(300)));
  EXPECT_EQ(svc_.NetworkToMuxer->Recv(), Bytes{}) << "an empty packet still goes up";
  EXPECT_EQ(svc_.NetworkToMuxer->Recv(), Pattern(300));
  // Passing the shutdown signal lets Send give up if the worker has ended, where it would
  // otherwise wait for a receiver.
  ASSERT_TRUE(svc_.MuxerToNetwork->Send(Pattern(40), &manager_.ShouldShutdown()));
  // 42 is the two-byte prefix plus 40 bytes of payload.
  EXPECT_EQ(server_.Recv(42), Framed(Pattern(40)));
  EXPECT_FALSE(manager_.ShouldShutdown().Fired());
}

TEST_F(WorkersTest, ServerClosingMidPrefixShutsTheSessionDown) {
  server_.Send(Bytes{0x00});
  server_.CloseClient();
  // The worker logs its error before it returns, and returning is what raises the signal, so the
  // log lines are there once this wait ends.
  ASSERT_TRUE(manager_.ShouldShutdown().Wait(10s));
  EXPECT_TRUE(log_->Has("debug", "networkio: moveUpWorker: started"));
  EXPECT_TRUE(log_->Has("debug", "networkio: moveUpWorker: ReadRawPacket: unexpected EOF"));
}

TEST_F(WorkersTest, OversizedPacketEndsTheDownWorker) {
  // One byte above the limit. Send succeeds because the worker takes the packet; the refusal comes
  // from the write that follows.
  ASSERT_TRUE(svc_.MuxerToNetwork->Send(Bytes(65536), &manager_.ShouldShutdown()));
  ASSERT_TRUE(manager_.ShouldShutdown().Wait(10s));
  EXPECT_TRUE(
      log_->Has("info", "networkio: moveDownWorker: WriteRawPacket: openvpn: packet too large"));
  EXPECT_TRUE(log_->Has("debug", "networkio: moveDownWorker: started"));
}

TEST_F(WorkersTest, ShutdownRetractsAPacketTheMuxerNeverTook) {
  server_.Send(Framed(Bytes{1, 2, 3}));
  // Nobody reads NetworkToMuxer: the up worker is stuck handing over.
  std::this_thread::sleep_for(20ms);
  // The up worker is waiting in Send and not in a read, so it is this signal and not the close
  // that frees it.
  manager_.StartShutdown();
  conn_->Close();
  manager_.WaitWorkersShutdown();
  // The packet whose Send was abandoned must not be left behind for a later receiver.
  EXPECT_EQ(svc_.NetworkToMuxer->TryRecv(), std::nullopt);
  EXPECT_TRUE(log_->Has("debug", "networkio: moveUpWorker: worker done"));
  EXPECT_TRUE(log_->Has("debug", "networkio: moveDownWorker: worker done"));
}

}  // namespace
}  // namespace engine::networkio
