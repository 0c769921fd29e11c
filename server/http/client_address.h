// Client addresses: how a connection's peer is written in the log, and the
// key under which rate limits and blocks count it. An IPv4 client counts by
// its address; an IPv6 client by its /64 network, since one subscriber
// usually holds a whole /64 and could otherwise take a new budget, or
// dodge a block, with every address in it.
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "base/status.h"

struct sockaddr;

namespace velmorin::server {

// The text form of an IPv4 or IPv6 address; an IPv4 address mapped into
// IPv6 is written as IPv4. Empty when `sa` is neither.
std::string FormatAddress(const struct sockaddr* sa);

// The rate-limit and block key of `address` (as FormatAddress writes it):
// an IPv4 address unchanged, an IPv6 address as its /64, e.g.
// "2001:db8:1:2::/64". Text that is no address is returned unchanged.
std::string ClientKey(const std::string& address);

// The key that a --block entry names: an IPv4 address, an IPv6 address
// (which blocks its /64), or an IPv6 /64 written as "ADDR/64". An error for
// anything else.
Result<std::string> BlockKey(const std::string& text);

}  // namespace velmorin::server
