// TMXResolve: the mail exchangers of a domain, asked straight from a name server over UDP.
//
// ResolveMX(domain, server) sends one MX query (RFC 1035) for the domain to the given name
// server and reads the answer as RFC 5321 5.1 and RFC 7505 say:
//   - MX records: the exchangers, by preference (Found);
//   - the name exists but has no MX records: the domain's own address, the "implicit MX"
//     (HostFallback), or nothing when it has none either (NoMailHost);
//   - NXDOMAIN (RCODE 3): the domain does not exist (NoSuchDomain); no other name is tried;
//   - no MX records and the domain's address lookup did not end in an answer (it timed out,
//     or the system's resolver failed for the time being): HostLookupTimedOut or
//     HostLookupFailed, temporary failures (TemporaryOutcome), unlike NoMailHost;
//   - a null MX (one record, preference 0, exchange "."): the domain takes no mail (NullMX);
//   - SERVFAIL, REFUSED or any other error code, no answer within TimeOut, a socket error:
//     no answer from this server (NoContact, NoAnswer), so the caller may ask another one.
// A name that cannot be asked (a label empty or above 63 octets, above 255 octets in all) is
// BadName, without a query. It never throws: the result, Outcome and the fields below tell.
//
// Each query uses a fresh random 16-bit ID and its own UDP socket connected to the server, so
// only datagrams from that server and port arrive. A datagram counts only when its ID, QR and
// question (the name asked, type MX, class IN) match the query; any other is dropped and the
// wait goes on, so one forged datagram cannot end the query. Answer records count only when
// their owner is the name asked (or a CNAME target reached from it) and their class is IN.
// A truncated answer (TC) is asked again over TCP on the same server (RFC 7766). Every wait
// (the host lookup of the fallback included) polls in slices of at most 50 ms, calls Pump()
// between them, and ends after TimeOut whole seconds on the clock of util/clock.h, at
// Cancel(), or when StopToken is stopped (from any thread).
//
// The name server may be an IPv4 or an IPv6 address ("2001:db8::53", also in brackets). The
// addresses of the exchangers come from the answer's additional section, A records for IPv4
// and AAAA records for IPv6, as far as IpVersion allows.
//
// ResolveTXT(name, server) asks for the TXT records of a name the same way (DKIM keys, SPF and
// DMARC records for the sender domain check, send/SenderDomain.h).
//
// THostNameResolver / HostToAddress turn a host name into a dotted IPv4 address through the
// system's resolver (getaddrinfo on a helper thread, see net/hostlookup.h); an address, IPv4
// or IPv6, is its own answer.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/qrcls.h"
#include "net/hostlookup.h"

namespace zp {

// Exchanger host names (as in the MX list) with their dotted IPv4 addresses (or, in
// ExchangerAddresses6, their IPv6 addresses in the text form of RFC 5952).
using TExchangerAddresses = std::vector<std::pair<std::string, std::string>>;

// The address families used to reach exchangers (TIpVersion, net/hostlookup.h) from the "IP
// version" setting (0 both, 1 IPv4 only, 2 IPv6 only; any other value is both).
TIpVersion IpVersionOf(int setting);
// "both", "IPv4 only", "IPv6 only".
const char* IpVersionText(TIpVersion version);

// What one ResolveMX found (see the top of this file).
enum class TMXOutcome : std::uint8_t {
    Found,
    HostFallback,
    NoAnswer,
    NoSuchDomain,
    NullMX,
    NoMailHost,
    BadName,
    HostLookupTimedOut,
    HostLookupFailed,
};

// A short English description of an outcome, for logs and unsent lists ("no such domain").
const char* OutcomeText(TMXOutcome outcome);
// True for the outcomes that may change when asked again later (no answer, a host lookup
// that timed out or failed for the time being); false for answers (found, no such domain,
// null MX, no MX and no address) and bad names.
bool TemporaryOutcome(TMXOutcome outcome);

// True when `name` can be asked: labels of 1 to 63 octets, at most 255 octets on the wire
// (RFC 1035 2.3.4); one final "." is allowed.
bool ValidQueryName(std::string_view name);

// How a datagram relates to the query it may answer.
enum class TDnsResponse : std::uint8_t {
    Foreign,    // not an answer to this query (ID, QR, question), or unreadable: dropped
    Truncated,  // the answer to this query, with TC set: to be asked again over TCP
    Answer,     // the answer to this query: its RCODE is in the header, MX records in the list
};

// What one ResolveTXT found.
enum class TTxtOutcome : std::uint8_t {
    Found,       // TXTList holds the records
    NoRecords,   // the name exists but has no TXT records
    NoSuchName,  // NXDOMAIN
    NoAnswer,    // no usable answer from this server (NoContact)
    BadName,     // not a name that can be asked
};

class TMXResolve {
  public:
    TMXResolve();

    std::uint16_t Port = 53;
    // Name server of the current query. The built-in value (Quad9) is only a placeholder:
    // callers always pass the configured server to ResolveMX.
    std::string DNSAddress = "9.9.9.9";
    std::string Domain;  // name of the current query
    int TimeOut = 45;    // seconds for each wait of a query (at least 1 is used)

    TMXList MXList;
    // Addresses of exchangers in MXList that the answer's additional section carried (A records
    // of class IN owned by an exchanger's name), so that they need no lookup of their own.
    TExchangerAddresses ExchangerAddresses;
    // The same for IPv6: AAAA records of class IN owned by an exchanger's name.
    TExchangerAddresses ExchangerAddresses6;
    // Which of the two lists above are filled (the other stays empty).
    TIpVersion IpVersion = TIpVersion::Both;
    bool NoContact = false;
    bool HostFallback = false;
    std::string FallbackAddress;  // the first of FallbackAddresses
    // A host fallback's addresses, of the families IpVersion allows (RFC 5321 5.1: A or AAAA).
    std::vector<std::string> FallbackAddresses;
    TMXOutcome Outcome = TMXOutcome::NoAnswer;
    // Whether the last query's answer came over TCP (after a truncated UDP answer).
    bool UsedTcp = false;
    // Header words of the last response read.
    std::uint16_t ID = 0, Flags = 0, QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;

    // The host lookup of the fallback. Empty (the default): the system's resolver (or
    // SystemLookup) through THostNameResolver, which sees StopToken and tells a time-out from
    // a name without address. A replacement's false counts as "no address".
    std::function<bool(const std::string& name, std::string& address)> HostLookup;
    // The blocking lookup the default host lookup runs on its helper thread (empty: the
    // system's resolver); replaceable in tests.
    TBlockingLookup SystemLookup;
    // Ends every wait of the resolver when stopped; may be stopped from any thread.
    std::stop_token StopToken;

    // True when exchangers were found (MXList, sorted) or the domain resolved as a host
    // (HostFallback, FallbackAddress).
    bool ResolveMX(const std::string& domain, const std::string& dns_address);

    // The TXT records of `name` (RFC 1035 3.3.14) asked of the name server the same way as the
    // MX records: TXTList gets one text per record, its character-strings joined (a DKIM key
    // or an SPF record longer than 255 octets comes as several). Records count when their
    // owner is the name (or a CNAME target reached from it) and their class is IN.
    TTxtOutcome ResolveTXT(const std::string& name, const std::string& dns_address);
    std::vector<std::string> TXTList;

    // Ends the wait in progress as if the server had not answered (safe from inside the pump).
    void Cancel() { canceled_ = true; }

  private:
    std::uint16_t queryType_ = 15;  // MX; TXT during ResolveTXT
    // The parse of a datagram for the query under way (MX or TXT).
    TDnsResponse Classify(std::string_view message, std::uint16_t id, const std::string& name);
    enum class TQueryResult : std::uint8_t { NoAnswer, Answer, NoSuchDomain };
    bool Stopped() const { return canceled_ || StopToken.stop_requested(); }
    TQueryResult Query(const std::string& name);
    TQueryResult QueryTcp(const std::string& name, const std::string& query, std::uint16_t id);
    TQueryResult Accept(std::string_view message);
    bool canceled_ = false;
};

// The query message for `name` (RFC 1035 4.1): header with `id`, flags 0x0100 (standard query,
// recursion desired), one question QTYPE MX, QCLASS IN.
std::string BuildMXQuery(const std::string& name, std::uint16_t id);

// The same for a TXT query (QTYPE 16).
std::string BuildTXTQuery(const std::string& name, std::uint16_t id);

// Reads a response to the MX query with `id` for `name` (one final "." optional, letter
// case ignored). For an Answer with RCODE 0, appends to `list` every MX record whose owner is
// `name` or a CNAME target reached from it and whose class is IN (an exchange "." reads as
// empty: a null MX). The question and all ANCOUNT answers must be readable within the
// message. `header` (optional) receives ID, flags and the counts; `addresses` (optional) the A
// records of the additional section owned by an exchanger of the list, one per name;
// `addresses6` (optional) the AAAA records likewise.
struct TDnsHeader {
    std::uint16_t ID = 0, Flags = 0, QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;
};
TDnsResponse ParseMXResponse(std::string_view message, std::uint16_t id, std::string_view name,
                             TMXList& list, TDnsHeader* header = nullptr,
                             TExchangerAddresses* addresses = nullptr,
                             TExchangerAddresses* addresses6 = nullptr);

// Reads a response to the TXT query with `id` for `name` as ParseMXResponse reads an MX
// answer: for an Answer with RCODE 0, appends to `list` every TXT record's character-strings
// joined, for records owned by `name` or a CNAME target reached from it, of class IN.
TDnsResponse ParseTXTResponse(std::string_view message, std::uint16_t id, std::string_view name,
                              std::vector<std::string>& list, TDnsHeader* header = nullptr);

// Reads a possibly compressed name (RFC 1035 4.1.4) at `pos` of `message`; on success `pos`
// is just past the name's bytes in place and `name` is its labels each followed by "." (the
// root reads as empty). Fails on a name that runs past the message, a pointer that does not
// point before the labels that led to it, more than kMaxNamePointers pointers, or a name longer
// than kMaxNameOctets on the wire (RFC 1035 2.3.4; its text is then at most 254 characters).
inline constexpr int kMaxNamePointers = 16;
inline constexpr std::size_t kMaxNameOctets = 255;
bool ReadDnsName(std::string_view message, std::size_t& pos, std::string& name);

// A host name lookup through the system's resolver with its own time-out (60 s by default).
class THostNameResolver {
  public:
    std::string Name;
    std::string Address;  // the first of Addresses
    // Name's addresses after success: dotted IPv4 and IPv6 ones, as IpVersion allows.
    std::vector<std::string> Addresses;
    TIpVersion IpVersion = TIpVersion::IPv4Only;
    bool Completed = false;
    int ErrorCode = 0;  // message number of the lookup's error
    bool TimedOut = false;
    int TimeOut = 60;
    bool Canceled = false;  // the last Resolve ended at Cancel() or StopToken
    // Ends the wait when stopped (from any thread); the lookup is then abandoned.
    std::stop_token StopToken;
    // The blocking lookup run on the helper thread; empty: the system's resolver.
    TBlockingLookup Lookup;

    // Looks Name up; true with Address on success. A dotted address is its own answer.
    bool Resolve();
    // Ends the wait in progress as a failure (safe from inside the pump).
    void Cancel() { canceled_ = true; }
    // After a failed Resolve: whether it may succeed later (timed out, or an error of the
    // resolver other than "no such host" and "no address").
    bool TemporaryFailure() const;

  private:
    bool canceled_ = false;
};

// True with the dotted IPv4 address of `name`; false with an empty `address` on failure.
bool HostToAddress(const std::string& name, std::string& address);

}  // namespace zp
