#pragma once
// FidoNet addresses: zone:net/node[.point].

#include <cstdint>
#include <string>

struct FidoAddress {
  uint16_t Zone = 0;
  uint16_t Net = 0;
  uint16_t Node = 0;
  uint16_t Point = 0;
  bool operator==(const FidoAddress&) const = default;
};

/// Reads `text` over `address`: the point is always reset, and only the parts the
/// text names change (so "100" keeps zone and net, ".3" keeps zone, net and node).
/// Anything after an at sign (a domain) is ignored. Returns false on a malformed
/// text, leaving whatever parts were set before the fault.
bool ParseFidoAddress(const std::string& text, FidoAddress& address);

/// "%d:%d/%d" when point is 0, "%d:%d/%d.%d" otherwise.
std::string FormatFidoAddress(unsigned zone, unsigned net, unsigned node, unsigned point);
