// The spooler on Linux: CUPS, over IPP through libcups. The scheduler is the one libcups finds
// (CUPS_SERVER, else the system's). Every connection gives up after kConnectMillis when the
// scheduler does not take it, and any answer after kAnswerSeconds.
#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "winspool/internal/ipp_states.h"
#include "winspool/winspool.h"

namespace quarnel::winspool {

const base::Error ErrJobNotListed("the queue does not list the job");

// Owned libcups handles. Outside the anonymous namespace: Handle::Impl, which has external
// linkage, holds them.
struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

namespace {

constexpr int kConnectMillis = 5000;
constexpr double kAnswerSeconds = 10.0;

// Called by libcups when an answer takes longer than kAnswerSeconds: stop waiting.
int giveUp(http_t*, void*) { return 0; }

base::Result<Http> connect() {
  const char* server = cupsServer();
  Http http(httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMillis,
                         nullptr));
  if (!http) {
    return base::Error(fmt::format("the print spooler at {} cannot be reached: {}", server,
                                   cupsLastErrorString()));
  }
  httpSetTimeout(http.get(), kAnswerSeconds, giveUp, nullptr);
  return http;
}

bool lastCallFailed() { return cupsLastError() > IPP_STATUS_OK_CONFLICTING; }

// The error of the last failed libcups call, named by its IPP operation.
base::Error callFailed(std::string_view operation) {
  const char* why = cupsLastErrorString();
  if (why == nullptr || *why == '\0') {
    return base::Error(fmt::format("the print spooler's {} failed and gave no reason", operation));
  }
  return base::Error(fmt::format("the print spooler's {} failed: {}", operation, why));
}

std::string printerURI(std::string_view name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", std::string(name).c_str());
  return uri;
}

// A request on the queue `uri` (and the job `job` when not 0), asking for `wanted`.
Ipp newRequest(ipp_op_t operation, const std::string& uri, std::uint32_t job,
               std::initializer_list<const char*> wanted) {
  Ipp req(ippNewRequest(operation));
  if (!uri.empty()) {
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  }
  if (job != 0) {
    ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
  }
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  if (wanted.size() > 0) {
    std::vector<const char*> names(wanted);
    ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(names.size()), nullptr, names.data());
  }
  return req;
}

struct Answer {
  Ipp ipp;
  ipp_status_t status = IPP_STATUS_OK;
};

// Sends the request; the answer, or the error named by `operation`. `status` keeps CUPS's
// status for callers that tell failures apart.
base::Result<Answer> call(http_t* http, Ipp req, std::string_view operation) {
  Answer answer;
  answer.ipp.reset(cupsDoRequest(http, req.release(), "/"));
  answer.status = cupsLastError();
  if (!answer.ipp || lastCallFailed()) {
    base::Error err = callFailed(operation);
    if (answer.status == IPP_STATUS_ERROR_NOT_FOUND) {
      return base::Error::WithPayload(err.Text(), IPP_STATUS_ERROR_NOT_FOUND);
    }
    return err;
  }
  return answer;
}

bool notFound(const base::Error& err) {
  const ipp_status_t* status = base::As<ipp_status_t>(err);
  return status != nullptr && *status == IPP_STATUS_ERROR_NOT_FOUND;
}

std::string text(ipp_attribute_t* attr) {
  const char* s = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return s ? s : "";
}

std::vector<std::string> texts(ipp_attribute_t* attr) {
  std::vector<std::string> out;
  for (int i = 0; attr && i < ippGetCount(attr); ++i) {
    if (const char* s = ippGetString(attr, i, nullptr)) out.emplace_back(s);
  }
  return out;
}

std::uint32_t number(ipp_attribute_t* attr) {
  const int n = attr ? ippGetInteger(attr, 0) : 0;
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

// The attributes of one group (a printer or a job) of an answer, by name.
class Group {
 public:
  void Add(ipp_attribute_t* attr) {
    if (const char* name = ippGetName(attr)) attrs_.emplace_back(name, attr);
  }
  ipp_attribute_t* operator[](std::string_view name) const {
    for (const auto& [n, attr] : attrs_) {
      if (n == name) return attr;
    }
    return nullptr;
  }
  bool Empty() const { return attrs_.empty(); }

 private:
  std::vector<std::pair<std::string, ipp_attribute_t*>> attrs_;
};

// The groups of `tag` in the answer, in order.
std::vector<Group> groups(ipp_t* ipp, ipp_tag_t tag) {
  std::vector<Group> out;
  Group current;
  for (ipp_attribute_t* attr = ippFirstAttribute(ipp); attr; attr = ippNextAttribute(ipp)) {
    if (ippGetGroupTag(attr) != tag || ippGetName(attr) == nullptr) {
      if (!current.Empty()) out.push_back(std::move(current));
      current = Group();
      continue;
    }
    current.Add(attr);
  }
  if (!current.Empty()) out.push_back(std::move(current));
  return out;
}

constexpr std::initializer_list<const char*> kPrinterAttributes = {
    "printer-name",           "device-uri",
    "printer-make-and-model", "printer-state",
    "printer-state-reasons",  "printer-is-accepting-jobs",
    "queued-job-count"};

// A device URI without its user information: CUPS keeps a password there for some backends, and
// the port is shown to people.
std::string portOf(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_NONE, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK ||
      user[0] == '\0') {
    return uri;
  }
  char out[HTTP_MAX_URI];
  if (httpAssembleURI(HTTP_URI_CODING_NONE, out, sizeof out, scheme, nullptr, host, port,
                      resource) < HTTP_URI_STATUS_OK) {
    return scheme + std::string(":");
  }
  return out;
}

Printer printerOf(const Group& g) {
  Printer p;
  p.name = text(g["printer-name"]);
  p.port = portOf(text(g["device-uri"]));
  p.driver = text(g["printer-make-and-model"]);
  ipp_attribute_t* accepting = g["printer-is-accepting-jobs"];
  p.status =
      printerStatusOf(ippGetInteger(g["printer-state"], 0), texts(g["printer-state-reasons"]),
                      accepting == nullptr || ippGetBoolean(accepting, 0) != 0);
  p.jobs = number(g["queued-job-count"]);
  return p;
}

base::Result<std::vector<Printer>> listPrinters(std::initializer_list<const char*> wanted) {
  QUARNEL_ASSIGN_OR_RETURN(Http http, connect());
  QUARNEL_ASSIGN_OR_RETURN(
      Answer answer,
      call(http.get(), newRequest(IPP_OP_CUPS_GET_PRINTERS, "", 0, wanted), "CUPS-Get-Printers"));
  std::vector<Printer> out;
  for (const Group& g : groups(answer.ipp.get(), IPP_TAG_PRINTER)) out.push_back(printerOf(g));
  return out;
}

// The last path segment of an IPP address: the queue's name.
std::string queueOfURI(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return "";
  }
  std::string_view path(resource);
  return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

struct Handle::Impl {
  std::string name;  // the queue's name as CUPS lists it
  std::string uri;   // the queue's IPP address
  Http http;         // questions and job control
  Http doc;          // the document being handed over, from StartRaw to End
  std::uint32_t job = 0;
  // Ended jobs already shown once in their end state; from then on they count as no longer
  // listed, as on a spooler that drops ended jobs from its queue. A follower so still sees how
  // the job ended before it leaves.
  std::set<std::uint32_t> ended;
};

Handle::Handle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

base::Status Handle::Close() {
  impl_->doc.reset();
  impl_->http.reset();
  return base::OkStatus();
}

base::Result<std::uint32_t> Handle::StartRaw(std::string_view doc_name) {
  if (!impl_->http) return base::Error("the queue is closed");
  // The document travels on a connection of its own, so that the job can be asked about and
  // taken back while its bytes are still being handed over.
  QUARNEL_ASSIGN_OR_RETURN(Http doc, connect());
  const std::string title(doc_name);
  const int job = cupsCreateJob(doc.get(), impl_->name.c_str(), title.c_str(), 0, nullptr);
  if (job <= 0) return callFailed("Create-Job");
  if (cupsStartDocument(doc.get(), impl_->name.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    base::Error err = callFailed("Send-Document");
    doc.reset();
    (void)DeleteJob(static_cast<std::uint32_t>(job));
    return err;
  }
  impl_->doc = std::move(doc);
  impl_->job = static_cast<std::uint32_t>(job);
  return impl_->job;
}

base::Status Handle::Write(const std::uint8_t* data, std::size_t size, std::size_t& taken) {
  taken = 0;
  if (size == 0) return base::OkStatus();
  if (!impl_->doc) return base::Error("no document is started on the queue");
  if (cupsWriteRequestData(impl_->doc.get(), reinterpret_cast<const char*>(data), size) !=
      HTTP_STATUS_CONTINUE) {
    return callFailed("Send-Document");
  }
  taken = size;
  return base::OkStatus();
}

base::Status Handle::End() {
  impl_->job = 0;
  if (!impl_->doc) return base::Error("no document is started on the queue");
  Http doc = std::move(impl_->doc);
  cupsFinishDocument(doc.get(), impl_->name.c_str());
  if (lastCallFailed()) return callFailed("Send-Document");
  return base::OkStatus();
}

base::Result<Job> Handle::Job(std::uint32_t job) {
  if (!impl_->http) return base::Error("the queue is closed");
  auto answer =
      call(impl_->http.get(),
           newRequest(IPP_OP_GET_JOB_ATTRIBUTES, impl_->uri, job,
                      {"job-state", "job-state-reasons", "job-name", "job-printer-state-message",
                       "job-printer-uri", "job-impressions", "job-impressions-completed"}),
           "Get-Job-Attributes");
  if (!answer.Ok()) {
    if (notFound(answer.Err())) return ErrJobNotListed;
    return answer.Err();
  }
  std::vector<Group> found = groups(answer->ipp.get(), IPP_TAG_JOB);
  if (found.empty()) return ErrJobNotListed;
  const Group& g = found.front();
  if (queueOfURI(text(g["job-printer-uri"])) != impl_->name) return ErrJobNotListed;

  const int state = ippGetInteger(g["job-state"], 0);
  winspool::Job out;
  out.status = jobStatusOf(state, texts(g["job-state-reasons"]));
  out.text = text(g["job-printer-state-message"]);
  out.document = text(g["job-name"]);
  out.total_pages = number(g["job-impressions"]);
  out.pages_printed = number(g["job-impressions-completed"]);
  if (jobEnded(state)) {
    if (!impl_->ended.insert(job).second) return ErrJobNotListed;
    return out;
  }

  // The position: where the job stands among the queue's jobs that have not ended.
  QUARNEL_ASSIGN_OR_RETURN(Answer jobs,
                           call(
                               impl_->http.get(),
                               [&] {
                                 Ipp req = newRequest(IPP_OP_GET_JOBS, impl_->uri, 0, {"job-id"});
                                 ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD,
                                              "which-jobs", nullptr, "not-completed");
                                 return req;
                               }(),
                               "Get-Jobs"));
  std::uint32_t position = 0;
  for (const Group& queued : groups(jobs.ipp.get(), IPP_TAG_JOB)) {
    ++position;
    if (number(queued["job-id"]) == job) {
      out.position = position;
      break;
    }
  }
  return out;
}

base::Status Handle::PauseJob(std::uint32_t job) {
  if (!impl_->http) return base::Error("the queue is closed");
  return call(impl_->http.get(), newRequest(IPP_OP_HOLD_JOB, impl_->uri, job, {}), "Hold-Job")
      .AsStatus();
}

base::Status Handle::DeleteJob(std::uint32_t job) {
  if (!impl_->http) return base::Error("the queue is closed");
  return call(impl_->http.get(), newRequest(IPP_OP_CANCEL_JOB, impl_->uri, job, {}), "Cancel-Job")
      .AsStatus();
}

base::Result<Printer> Handle::Printer() {
  if (!impl_->http) return base::Error("the queue is closed");
  QUARNEL_ASSIGN_OR_RETURN(Answer answer, call(impl_->http.get(),
                                               newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, impl_->uri,
                                                          0, kPrinterAttributes),
                                               "Get-Printer-Attributes"));
  std::vector<Group> found = groups(answer.ipp.get(), IPP_TAG_PRINTER);
  if (found.empty()) return base::Error("the print spooler described no queue");
  return printerOf(found.front());
}

base::Result<Handle> Open(std::string_view name) {
  QUARNEL_ASSIGN_OR_RETURN(Http http, connect());
  const std::string uri = printerURI(name);
  auto answer =
      call(http.get(), newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri, 0, {"printer-name"}),
           "Get-Printer-Attributes");
  if (!answer.Ok()) {
    if (notFound(answer.Err())) {
      return base::Wrap(answer.Err(), "CUPS has no print queue of that name");
    }
    return answer.Err();
  }
  std::vector<Group> found = groups(answer->ipp.get(), IPP_TAG_PRINTER);
  auto impl = std::make_unique<Handle::Impl>();
  // CUPS matches queue names without regard to case; keep the name as CUPS has it.
  impl->name = found.empty() ? std::string(name) : text(found.front()["printer-name"]);
  impl->uri = uri;
  impl->http = std::move(http);
  return Handle(std::move(impl));
}

base::Result<std::vector<std::string>> Names() {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Printer> printers, listPrinters({"printer-name"}));
  std::vector<std::string> names;
  for (Printer& p : printers) names.push_back(std::move(p.name));
  return names;
}

base::Result<std::vector<Printer>> Printers() { return listPrinters(kPrinterAttributes); }

}  // namespace quarnel::winspool
