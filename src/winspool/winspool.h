// The system's print spooler, as the printers' queue transport and the printer search use it:
// the queues it lists, and one open queue through which a RAW document is handed over and then
// followed as a job until it has printed or is taken back.
//
// Records and status bits are the Windows spooler's (`Job::status`, `Printer::status`,
// `Printer::attributes`); on Linux the spooler is CUPS, and its IPP states are read as those
// bits (internal/ipp_states.h). A `Handle` is one open queue: use it from one thread at a time;
// separate handles may be used at once. Every call gives up within a bounded time when the spooler
// does not answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::winspool {

// Job status bits (`Job::status`).
inline constexpr std::uint32_t kJobPaused = 0x1;
inline constexpr std::uint32_t kJobError = 0x2;
inline constexpr std::uint32_t kJobDeleting = 0x4;
inline constexpr std::uint32_t kJobSpooling = 0x8;
inline constexpr std::uint32_t kJobPrinting = 0x10;
inline constexpr std::uint32_t kJobOffline = 0x20;
inline constexpr std::uint32_t kJobPaperOut = 0x40;
inline constexpr std::uint32_t kJobPrinted = 0x80;
inline constexpr std::uint32_t kJobDeleted = 0x100;
inline constexpr std::uint32_t kJobBlockedDevq = 0x200;
inline constexpr std::uint32_t kJobUserIntervention = 0x400;
inline constexpr std::uint32_t kJobRestart = 0x800;
inline constexpr std::uint32_t kJobComplete = 0x1000;
inline constexpr std::uint32_t kJobRetained = 0x2000;
inline constexpr std::uint32_t kJobRenderingLocally = 0x4000;

// Printer status bits (`Printer::status`).
inline constexpr std::uint32_t kPrinterPaused = 0x1;
inline constexpr std::uint32_t kPrinterError = 0x2;
inline constexpr std::uint32_t kPrinterPendingDeletion = 0x4;
inline constexpr std::uint32_t kPrinterPaperJam = 0x8;
inline constexpr std::uint32_t kPrinterPaperOut = 0x10;
inline constexpr std::uint32_t kPrinterPaperProblem = 0x40;
inline constexpr std::uint32_t kPrinterOffline = 0x80;
inline constexpr std::uint32_t kPrinterNotAvailable = 0x1000;
inline constexpr std::uint32_t kPrinterUserIntervention = 0x100000;
inline constexpr std::uint32_t kPrinterDoorOpen = 0x400000;
inline constexpr std::uint32_t kPrinterServerOffline = 0x2000000;

// Printer attributes (`Printer::attributes`).
inline constexpr std::uint32_t kAttributeDirect = 0x2;
inline constexpr std::uint32_t kAttributeWorkOffline = 0x400;

// One queue as the spooler describes it.
struct Printer {
  std::string name;
  std::string port;  // on Linux the queue's device URI
  std::string driver;
  std::uint32_t attributes = 0;
  std::uint32_t status = 0;
  std::uint32_t jobs = 0;  // jobs in the queue
  bool operator==(const Printer&) const = default;
};

// One job as the spooler describes it.
struct Job {
  std::uint32_t status = 0;
  std::string text;            // the spooler's status text, often empty
  std::string document;        // the document name the job was started with
  std::uint32_t position = 0;  // 1 at the head of the queue; 0 once the job has ended
  std::uint32_t total_pages = 0;
  std::uint32_t pages_printed = 0;
  bool operator==(const Job&) const = default;
};

// The queue does not list the job (any more): "the queue does not list the job".
extern const base::Error ErrJobNotListed;

// One open queue. Closed by `Close` or when destroyed.
class Handle {
 public:
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  base::Status Close();

  // Starts a RAW document named `doc_name` and gives its job id, which the handle keeps until
  // `End`.
  base::Result<std::uint32_t> StartRaw(std::string_view doc_name);
  // Hands the next piece of the document to the spooler; `taken` is what it took, also on an
  // error. An empty piece takes nothing and succeeds.
  base::Status Write(const std::uint8_t* data, std::size_t size, std::size_t& taken);
  // Ends the document started by `StartRaw`; the handle's job becomes 0.
  base::Status End();

  // The job's state; `ErrJobNotListed` when the queue does not list it.
  base::Result<winspool::Job> Job(std::uint32_t job);
  base::Status PauseJob(std::uint32_t job);
  base::Status DeleteJob(std::uint32_t job);
  base::Result<winspool::Printer> Printer();

  struct Impl;

 private:
  friend base::Result<Handle> Open(std::string_view name);
  explicit Handle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the queue of exactly that name.
base::Result<Handle> Open(std::string_view name);

// The names of the queues, in the spooler's order.
base::Result<std::vector<std::string>> Names();

// The queues with their descriptions, in the spooler's order.
base::Result<std::vector<Printer>> Printers();

}  // namespace quarnel::winspool
