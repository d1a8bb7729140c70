// The words for a spooler's status bits: why a queue stopped or holds its jobs, and what a job's
// bits say, with the CUPS command that undoes what a person did.
#include "printers/internal/spooler_words.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/quote.h"

namespace quarnel::printers {
namespace {

constexpr std::uint32_t kPaperOrDoorBits =
    winspool::kPrinterPaperOut | winspool::kPrinterPaperProblem | winspool::kPrinterDoorOpen;

struct BitText {
  std::uint32_t bit;
  const char* text;
};

// The bits are the spooler records' (winspool.h); the spooler behind them is CUPS, so the words
// are CUPS's, with the command that undoes what a person did to the queue.
constexpr BitText kStoppedTexts[] = {
    {winspool::kPrinterPaused, "the queue is stopped in CUPS (cupsenable starts it again)"},
    {0, "CUPS shows the printer as offline"},  // attribute or status, tested apart
    {winspool::kPrinterError, "CUPS reports an error on the printer"},
    {winspool::kPrinterNotAvailable, "CUPS reports the printer as not available"},
    {winspool::kPrinterUserIntervention, "CUPS says the printer needs a person"},
    {winspool::kPrinterPaperJam, "CUPS reports a paper jam"},
    {winspool::kPrinterServerOffline, "the print server is offline"},
    {winspool::kPrinterPendingDeletion, "the queue is being removed from CUPS"},
};

constexpr BitText kJobWords[] = {
    {winspool::kJobSpooling, "spooling"},
    {winspool::kJobPrinting, "printing"},
    {winspool::kJobPrinted, "printed"},
    {winspool::kJobComplete, "sent to the printer"},
    {winspool::kJobPaused, "paused"},
    {winspool::kJobError, "error"},
    {winspool::kJobOffline, "printer offline"},
    {winspool::kJobPaperOut, "out of paper"},
    {winspool::kJobBlockedDevq, "blocked by the driver"},
    {winspool::kJobUserIntervention, "needs a person"},
    {winspool::kJobRestart, "restarted"},
    {winspool::kJobDeleting, "being deleted"},
    {winspool::kJobDeleted, "deleted"},
    {winspool::kJobRetained, "kept after printing"},
    {winspool::kJobRenderingLocally, "rendering"},
};

}  // namespace

std::string queueStoppedText(const winspool::Printer& p) {
  std::string out;
  for (const BitText& row : kStoppedTexts) {
    const bool applies = row.bit == 0 ? ((p.attributes & winspool::kAttributeWorkOffline) != 0 ||
                                         (p.status & winspool::kPrinterOffline) != 0)
                                      : (p.status & row.bit) != 0;
    if (!applies) continue;
    if (!out.empty()) out += ", ";
    out += row.text;
  }
  return out;
}

std::string queueHoldingText(const winspool::Printer& p) {
  std::string text = queueStoppedText(p);
  if (!text.empty()) return text;
  if ((p.status & kPaperOrDoorBits) != 0) return "CUPS shows the printer as out of paper or open";
  return "";
}

std::string jobWords(const winspool::Job& job) {
  std::string out;
  for (const BitText& row : kJobWords) {
    if ((job.status & row.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += row.text;
  }
  if (out.empty()) out = "waiting";
  if (!job.text.empty()) out += " (" + base::Quote(job.text) + ")";
  out += fmt::format("; {} of {} pages", job.pages_printed, job.total_pages);
  return out;
}

}  // namespace quarnel::printers
