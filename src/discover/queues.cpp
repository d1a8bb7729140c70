// The print queues kind: the spooler's queues, less the ones that only look like printers
// (files, fax, PDF writers). On CUPS a queue's port is its device URI, so a PDF writer there is
// told by the URI's scheme ("cups-pdf:/"), and a file device by its path: a receipt printer on
// USB is often driven as the file "file:/dev/usb/lp0", while "file:///dev/null" or a plain
// file keeps what is sent to it.
#include <algorithm>
#include <cctype>

#include "base/abandonable.h"
#include "discover/internal/kinds.h"

namespace quarnel::discover {
namespace {

enum class Field { kName, kDriver, kPort };

struct QueueRule {
  Field field;
  const char* equals;       // empty: not compared
  const char* contains;     // empty: not looked for
  const char* begins = "";  // empty: not looked for
};

constexpr QueueRule kQueueRules[] = {
    {Field::kDriver, "", "microsoft print to pdf"},
    {Field::kName, "", "microsoft print to pdf"},
    {Field::kDriver, "", "xps document writer"},
    {Field::kName, "", "xps document writer"},
    {Field::kDriver, "", "onenote"},
    {Field::kName, "", "onenote"},
    {Field::kDriver, "", "microsoft shared fax"},
    {Field::kName, "fax", ""},
    {Field::kPort, "portprompt:", ""},
    {Field::kPort, "nul:", ""},
    {Field::kPort, "xpsport:", ""},
    {Field::kPort, "shrfax:", ""},
    {Field::kPort, "", "", "cups-pdf:"},
};

std::string trimmedLower(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether a "file:" port (Windows' prompt for a file name, or a CUPS file device in any of
// the forms "file:/p", "file:///p", "file://host/p") names a device that can be a printer.
// Only the path is looked at, not the file itself: a printer unplugged while the search runs
// has no device node, and is a printer all the same.
bool namesADevice(std::string_view file_port) {
  std::string_view path = file_port.substr(std::string_view("file:").size());
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash);
  }
  constexpr std::string_view kDevices = "/dev/";
  return path.starts_with(kDevices) && path.size() > kDevices.size() && path != "/dev/null";
}

bool matches(Field field, std::string_view value) {
  const std::string v = trimmedLower(value);
  if (field == Field::kPort && v.starts_with("file:")) return !namesADevice(v);
  for (const QueueRule& r : kQueueRules) {
    if (r.field != field) continue;
    if (*r.equals != '\0' && v == r.equals) return true;
    if (*r.contains != '\0' && v.find(r.contains) != std::string::npos) return true;
    if (*r.begins != '\0' && v.starts_with(r.begins)) return true;
  }
  return false;
}

}  // namespace

bool isPrinter(const winspool::Printer& p) {
  if (matches(Field::kName, p.name)) return false;
  if (matches(Field::kDriver, p.driver)) return false;
  if (trimmedLower(p.port).empty()) return true;
  // A queue on several ports is a printer when one of them is.
  std::string_view ports = p.port;
  for (;;) {
    const std::size_t comma = ports.find(',');
    if (!matches(Field::kPort, ports.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    ports.remove_prefix(comma + 1);
  }
}

std::vector<Found> queueEntries(const std::vector<winspool::Printer>& printers) {
  std::vector<Found> out;
  for (const winspool::Printer& p : printers) {
    if (p.name.empty() || !isPrinter(p)) continue;
    std::vector<std::string> parts;
    if (!p.port.empty()) parts.push_back("port " + p.port);
    if (!p.driver.empty()) parts.push_back("driver " + p.driver);
    if ((p.attributes & winspool::kAttributeWorkOffline) != 0 ||
        (p.status & winspool::kPrinterOffline) != 0) {
      parts.push_back("shown as offline");
    }
    std::string detail;
    for (const std::string& part : parts) detail += (detail.empty() ? "" : ", ") + part;
    out.push_back({.transport = "queue", .address = p.name, .name = p.name, .detail = detail});
  }
  return out;
}

Answer queues(const base::Context& ctx,
              const std::function<base::Result<std::vector<winspool::Printer>>()>& list) {
  using Listed = base::Result<std::vector<winspool::Printer>>;
  const base::SteadyTime deadline =
      ctx.Deadline().value_or(base::SteadyClock::now() + std::chrono::hours(24));
  std::optional<Listed> listed = base::RunAbandonable<Listed>(ctx, deadline, list);
  if (!listed)
    return {{}, ctx.Done() ? base::Status(ctx.Cause()) : base::Status(base::ErrDeadlineExceeded)};
  if (!listed->Ok()) return {{}, listed->Err()};
  return {queueEntries(**listed), base::OkStatus()};
}

}  // namespace quarnel::discover
