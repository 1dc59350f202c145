// A UDP name server on loopback that answers with crafted messages, for resolver tests.
//
//   zp::test::DnsResponder dns([](const zp::test::DnsQuery& q) -> std::optional<std::string> {
//       if (q.name == "example.test")
//           return zp::test::DnsReply(q).MX(10, "mx1.example.test").Build();
//       return zp::test::DnsReply(q).RCode(3).Build();      // NXDOMAIN
//   });
//   resolver.Port = dns.Port();   // server address "127.0.0.1"
//
// Constructed with ipv6 true, it listens on "::1" instead.
//
// The handler runs on the responder's thread for every datagram received; returning nothing
// leaves the query unanswered (a silent server). Queries() lists what arrived. The destructor
// stops and joins the thread.
//
// DnsReply builds a response to a query: the query's ID and question, flags 0x8180 (response,
// recursion desired and available), then answer records in the order added. Owner names
// default to a pointer to the question name (offset 12). Size() tells the offset at which the
// next bytes go, so a test can aim compression pointers at what it placed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zp::test {

struct DnsQuery {
    std::uint16_t id = 0;
    std::string name;  // the question name, dotted, without the final "."
    std::uint16_t type = 0;
    std::string raw;  // the whole datagram
};

using DnsHandler = std::function<std::optional<std::string>(const DnsQuery&)>;
// Several datagrams for one query, sent in order (a forged one ahead of the real answer).
using DnsBurstHandler = std::function<std::vector<std::string>(const DnsQuery&)>;

class DnsResponder {
  public:
    explicit DnsResponder(DnsHandler handler, bool ipv6 = false);
    // `udp` answers datagrams; `tcp` (when given) answers queries over TCP on the same port,
    // one length-prefixed message per connection (RFC 7766). TcpQueries() lists those.
    DnsResponder(DnsBurstHandler udp, DnsHandler tcp, bool ipv6 = false);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    std::uint16_t Port() const { return port_; }
    std::vector<DnsQuery> Queries();
    std::vector<DnsQuery> TcpQueries();

  private:
    void Start();
    void Run();
    void ServeTcp();
    DnsBurstHandler handler_;
    DnsHandler tcpHandler_;
    int fd_ = -1;
    int tcpFd_ = -1;
    std::vector<DnsQuery> tcpQueries_;
    std::uint16_t port_ = 0;
    bool ipv6_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<DnsQuery> queries_;
    std::thread thread_;
};

class DnsReply {
  public:
    explicit DnsReply(const DnsQuery& query);

    DnsReply& Id(std::uint16_t id);
    DnsReply& Flags(std::uint16_t flags);
    DnsReply& RCode(int rcode);
    // A record with raw RDATA (ANCOUNT counts it). `owner` is wire bytes (QuestionPtr() if empty).
    DnsReply& Record(std::uint16_t type, const std::string& rdata, std::string owner = {});
    // An MX record whose exchange is written as plain labels.
    DnsReply& MX(std::uint16_t preference, const std::string& exchange);
    // An MX record whose exchange is the given wire bytes (labels, pointers).
    DnsReply& MXWire(std::uint16_t preference, const std::string& exchange_wire);
    DnsReply& CNAME(const std::string& target);
    // Sets ANCOUNT regardless of the records added.
    DnsReply& AnswerCount(std::uint16_t count);
    // Drops the last `n` bytes of the built message.
    DnsReply& Truncate(std::size_t n);

    // Offset of the next byte to be added.
    std::size_t Size() const { return msg_.size(); }
    // Offset of the RDATA of a record added next with a pointer owner.
    std::size_t NextRDataOffset() const { return msg_.size() + 2 + 10; }
    std::string Build() const { return msg_; }

    // "mx1.example.test" -> 3 m x 1 7 e x a m p l e 4 t e s t 0
    static std::string Labels(const std::string& dotted);
    // A compression pointer to `offset`.
    static std::string Pointer(std::uint16_t offset);

  private:
    void SetU16(std::size_t at, std::uint16_t v);
    std::string msg_;
    std::uint16_t ancount_ = 0;
};

}  // namespace zp::test
