// The system's spooler for the queue transport: winspool's queues, each open queue a handle.
#include "printers/print_spooler.h"

namespace quarnel::printers {
namespace {

// Hands each queue call unchanged to one winspool handle, which the object owns from the moment
// WindowsSpooler::Open moves it in until the object is destroyed. Results and errors come back
// just as winspool gave them, so nothing is retried or reworded here.
class HandleQueue : public SpoolerQueue {
 public:
  explicit HandleQueue(winspool::Handle h) : h_(std::move(h)) {}
  base::Status Close() override { return h_.Close(); }
  base::Status DeleteJob(std::uint32_t job) override { return h_.DeleteJob(job); }
  base::Status End() override { return h_.End(); }
  base::Result<winspool::Job> Job(std::uint32_t job) override { return h_.Job(job); }
  base::Status PauseJob(std::uint32_t job) override { return h_.PauseJob(job); }
  base::Result<winspool::Printer> Printer() override { return h_.Printer(); }
  base::Result<std::uint32_t> StartRaw(std::string_view doc_name) override {
    return h_.StartRaw(doc_name);
  }
  base::Status Write(const std::uint8_t* data, std::size_t size, std::size_t& taken) override {
    return h_.Write(data, size, taken);
  }

 private:
  winspool::Handle h_;
};

}  // namespace

base::Result<std::vector<std::string>> WindowsSpooler::Names() { return winspool::Names(); }

base::Result<std::unique_ptr<SpoolerQueue>> WindowsSpooler::Open(std::string_view name) {
  // A failed open returns winspool's error before any HandleQueue exists, so a queue object starts
  // out with a handle that was opened.
  QUARNEL_ASSIGN_OR_RETURN(winspool::Handle h, winspool::Open(name));
  return std::unique_ptr<SpoolerQueue>(std::make_unique<HandleQueue>(std::move(h)));
}

}  // namespace quarnel::printers
