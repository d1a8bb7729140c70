// The information page of the front handler in Greek and English, with its values escaped and
// filled in, and the host it links to.
#include "lan/internal/phone_page.h"

#include "base/host_port.h"
#include "base/version.h"

namespace quarnel::lan {

namespace {

// One page: a Greek section, a rule, the same in English. "{{secure-part}}" stands for the
// part that depends on whether there is a secure address; it is chosen before the values go in.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="el">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>{{title}}</title>
<style>
:root { color-scheme: light dark; }
body { font-family: system-ui, sans-serif; font-size: 17px; line-height: 1.5; max-width: 640px; margin: 0 auto; padding: 24px 20px; }
h1 { font-size: 1.5em; margin: 0 0 0.2em; }
h2 { font-size: 1.15em; margin: 1.6em 0 0.4em; }
.sub { opacity: 0.7; margin-top: 0; }
a.go { display: block; border: 2px solid currentColor; border-radius: 10px; padding: 12px 16px; font-weight: 600; text-align: center; word-break: break-all; color: inherit; text-decoration: none; }
.note { opacity: 0.7; font-size: 0.9em; }
hr { border: 0; border-top: 1px solid currentColor; opacity: 0.2; margin: 2.5em 0; }
</style>
</head>
<body>
<section lang="el">
<h1>{{title}}</h1>
<p class="sub">Το πρόγραμμα του καταστήματος για τους εκτυπωτές και τις οθόνες παραγγελιών.</p>
<p>Αυτή είναι η διεύθυνση του {{product}} στο τοπικό δίκτυο του καταστήματος. Τρέχει στον υπολογιστή του καταστήματος, και οι οθόνες του προσωπικού συνδέονται σε αυτό μόνες τους· κανείς δεν χρειάζεται να ανοίξει αυτή τη σελίδα γι’ αυτές.</p>
{{el}}</section>
<hr>
<section lang="en">
<h1>{{title}}</h1>
<p class="sub">The shop's program for its printers and order screens.</p>
<p>This is the address of {{product}} on the shop's local network. It runs on the shop's PC, and the staff's screens connect to it by themselves, so nobody needs to open this page for them.</p>
{{en}}</section>
</body>
</html>
)";

// Chosen when there is a secure address. {{secure}} stands both in a quoted attribute and in the
// text, so its value must be escaped for both. It and {{product}} are still open when this part
// goes into the page; the second pass fills them.
constexpr std::string_view kSecureEl = R"(<h2>Η ασφαλής διεύθυνση</h2>
<p><a class="go" href="{{secure}}">{{secure}}</a></p>
<p>Από εκεί ανοίγει η κονσόλα του καταστήματος μέσα από το τοπικό δίκτυο, ακόμη κι όταν το διαδίκτυο έχει πρόβλημα.</p>
<h2>Σε κινητό ή τάμπλετ</h2>
<p>Για να ανοίγει η ασφαλής διεύθυνση χωρίς προειδοποίηση, η συσκευή χρειάζεται το πιστοποιητικό του {{product}}, μία φορά. Το δίνει η κονσόλα του καταστήματος στο <b>Settings › Printers › Bridges › “Phones and tablets”</b>: ανοίξτε την κονσόλα στη συσκευή και ακολουθήστε τα βήματα που δείχνει.</p>
<p class="note">Μην εγκαταστήσετε πιστοποιητικό που σας προσφέρει οποιαδήποτε άλλη σελίδα ή μήνυμα. Στον υπολογιστή όπου είναι εγκατεστημένο το {{product}} δεν χρειάζεται να κάνετε τίποτα.</p>
)";

// The English twin of kSecureEl, with the same placeholders. A change to the steps belongs in
// both, as the page shows one below the other.
constexpr std::string_view kSecureEn = R"(<h2>The secure address</h2>
<p><a class="go" href="{{secure}}">{{secure}}</a></p>
<p>The shop's console opens from there over the local network, also when the internet is in trouble.</p>
<h2>On a phone or tablet</h2>
<p>For the secure address to open without a warning, the device needs {{product}}'s certificate, once. The shop's console gives it under <b>Settings › Printers › Bridges › “Phones and tablets”</b>: open the console on the device and follow the steps shown there.</p>
<p class="note">Do not install a certificate that any other page or message offers. Nothing needs doing on the PC where {{product}} is installed.</p>
)";

// Chosen when the secure address is empty. It holds no {{secure}}, so no link with an empty target
// is written.
constexpr std::string_view kNoSecureEl =
    R"(<p><b>Αυτό το {{product}} δεν έχει ασφαλή διεύθυνση αυτή τη στιγμή.</b> Η κονσόλα ανοίγει μέσα από αυτό μόνο στον ίδιο τον υπολογιστή του καταστήματος. Αν αυτό δεν είναι αναμενόμενο, επικοινωνήστε με την υποστήριξη.</p>
)";

constexpr std::string_view kNoSecureEn =
    R"(<p><b>This {{product}} has no secure address at the moment.</b> The console opens through it only on the shop's PC itself. If that is not expected, contact support.</p>
)";

// Escapes byte by byte for text and for quoted attributes, which is why both quote signs are
// replaced. The bytes of multi-byte UTF-8 characters fall to the default and stay whole. It must
// run only once on a value, since a second run would escape the ampersands that the first one
// wrote.
std::string escapeHtml(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The name is the whole marker with its braces. Both members are views, so the texts behind them
// must outlive the call to fill.
struct Placeholder {
  std::string_view name;
  std::string_view value;
};

// Every placeholder of `text` replaced by its value, in one pass over `text` alone.
std::string fill(std::string_view text, std::initializer_list<Placeholder> values) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const Placeholder& p : values) {
      // The first name that matches at this place wins, and i jumps past it in the template. The
      // value is appended and not searched again, so a marker inside a value stays plain text.
      if (text.substr(i).starts_with(p.name)) {
        out += p.value;
        i += p.name.size();
        replaced = true;
        break;
      }
    }
    // A marker that is not among the values is copied as it stands; this lets {{title}},
    // {{product}} and {{secure}} survive the first pass.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

// An empty name leaves the product's name alone as the title; the name Corner makes it the
// product's name, a dash and Corner. An empty secure chooses the parts without a link.
std::string phonePage(std::string_view name, std::string_view secure) {
  const std::string title =
      escapeHtml(name.empty() ? std::string(base::kProduct)
                              : std::string(base::kProduct) + " \u2014 " + std::string(name));
  const std::string product = escapeHtml(base::kProduct);
  const std::string link = escapeHtml(secure);
  const bool has_secure = !secure.empty();
  // The template is put together first; the values go in last, in one pass.
  const std::string page = fill(kPage, {{"{{el}}", has_secure ? kSecureEl : kNoSecureEl},
                                        {"{{en}}", has_secure ? kSecureEn : kNoSecureEn}});
  // The caller's name and address come in only here, after the last choice of parts, so a name of
  // {{secure}} shows those letters and does not pull in the address.
  return fill(page, {{"{{title}}", title}, {"{{product}}", product}, {"{{secure}}", link}});
}

// When the text does not split into host and port, it is taken as a bare host and loses a bracket
// at each end: [::1] then gives ::1, and a plain name comes back unchanged.
std::string hostOnly(std::string_view host) {
  const base::Result<base::HostPort> split = base::SplitHostPort(host);
  if (split.Ok()) return split->host;
  if (host.starts_with("[")) host.remove_prefix(1);
  if (host.ends_with("]")) host.remove_suffix(1);
  return std::string(host);
}

}  // namespace quarnel::lan
