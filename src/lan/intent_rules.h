// The rules an intent's content follows however it came to this bridge: recorded by a page
// here (POST "/lan/v1/intents") or copied from a sibling (the peers' rows). Each side reads its
// own form and answers in its own words; the limits and the payload test are these, so that a
// copy is held to what a page's intent is before it is kept and replayed to the server. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel::lan {

// The kind of intent that places an order: it makes its order, and so names none.
inline constexpr std::string_view kOrderPlace = "order.place";
// The kinds of intent a page records, in the order a refusal names them.
inline constexpr std::array<std::string_view, 4> kPageKinds = {kOrderPlace, "order.step",
                                                               "order.void", "cash.collected"};

// Whether a page may record an intent of the kind.
bool PageKind(std::string_view kind);

// Whether siblings copy an intent of the kind from each other: a page's kinds, and the
// receipts a bridge issues offline.
bool CopyableKind(std::string_view kind);

// An order reference (an orderId, an afterIntent, the order id the server gave): at most 200
// bytes.
inline constexpr std::size_t kMostOrderRef = 200;
// A clock written as text (a device's, the server's): at most 64 bytes.
inline constexpr std::size_t kMostClock = 64;
// An order printed offline names at most 16 printers.
inline constexpr std::size_t kMostPrinted = 16;
// A payload nests at most 500 objects and lists deep.
inline constexpr int kMostPayloadDepth = 500;

// Whether the text is `least` to `most` bytes of valid UTF-8.
bool FitsText(std::string_view text, std::size_t least, std::size_t most);

// An order reference within its limit; it may be empty.
bool GoodOrderRef(std::string_view ref);

// A printer id an order printed offline names: 1 to 64 bytes.
bool GoodPrinterId(std::string_view id);

// The largest payload an intent of the kind carries: a receipt's holds the whole receipt.
std::size_t MostPayload(std::string_view kind);

// Why the server's reader would refuse the payload, or could read it otherwise than this bridge
// and the pages do (an object with a key twice, of which readers take either one); empty when
// it would take it. The payload is JSON as far as its escapes of half a surrogate pair allow.
std::string PhpReadable(std::string_view payload);

// What is wrong with the payload (its raw JSON text, trimmed) of an intent of the kind, as the
// end of "….payload <why>", by the checks in the order they run: not an object, larger than
// `MostPayload` of its kind, refused by `PhpReadable`; empty when nothing is.
std::string CheckPayload(std::string_view payload, std::string_view kind);

}  // namespace quarnel::lan
