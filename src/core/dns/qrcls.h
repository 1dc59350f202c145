// DNS message types of the MX resolver (RFC 1035 section 4.1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zp {

// One 16-bit flags word of a DNS header (RFC 1035 4.1.1).
struct TQuerySpec {
    std::uint16_t Value = 0;

    bool QR() const { return (Value & 0x8000) != 0; }
    void SetQR(bool on) { Value = on ? (Value | 0x8000) : (Value & 0x7FFF); }
    int Opcode() const { return (Value >> 11) & 0x0F; }
    void SetOpcode(int op) { Value = static_cast<std::uint16_t>(Value | ((op & 0x0F) << 11)); }
    bool RD() const { return (Value & 0x0100) != 0; }
    void SetRD(bool on) { Value = on ? (Value | 0x0100) : (Value & 0xFEFF); }
    int RCode() const { return Value & 0x0F; }
};

// A question as read (RFC 1035 4.1.2).
struct TQuestRec {
    std::string Name;
    std::uint16_t Type = 0;
    std::uint16_t Class = 0;
};

// A resource record header as read (RFC 1035 4.1.3).
struct TAnswerRec {
    std::string Name;
    std::uint16_t Type = 0;
    std::uint16_t Class = 0;
    std::uint32_t TTL = 0;
    std::uint16_t RDLength = 0;
};

// A mail exchanger (RFC 1035 3.3.9). Exchange ends with "." as read from the wire.
struct TMXRec {
    std::uint16_t Preference = 0;
    std::string Exchange;
};

// The exchangers of a domain.
class TMXList {
  public:
    std::size_t Count() const { return items_.size(); }
    const TMXRec& Items(std::size_t i) const { return items_.at(i); }
    TMXRec& Items(std::size_t i) { return items_.at(i); }
    void Add(TMXRec rec) { items_.push_back(std::move(rec)); }
    void Clear() { items_.clear(); }
    // Ascending preference by selection with exchange: for each position i, every later
    // position whose preference is strictly lower than the current minimum is swapped into
    // i. Equal preferences do not keep their arrival order (5a, 5b, 3 gives 3, 5b, 5a).
    void Sort();

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<TMXRec> items_;
};

}  // namespace zp
