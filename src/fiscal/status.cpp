// The receipts' part of the status document: the open block, the numbers left in it and the
// receipts waiting, read from the store and written as JSON.
#include "base/json_writer.h"
#include "fiscal/keeper.h"

namespace quarnel::fiscal {

Status ReadStatus(const base::Context& ctx, Store& store, const std::string& bridge_id) {
  Status s;
  base::Result<std::optional<store::HeldFiscal>> held = store.Fiscal(ctx);
  if (!held.Ok()) {
    s.problem = "the terms of offline receipts cannot be read: " + held.Err().Text();
    return s;
  }
  if (*held && !(*held)->block.closed) {
    s.on = true;
    s.series = (*held)->block.series;
    s.block = (*held)->block.block_id;
    s.numbers_left = (*held)->block.Left();
  }
  base::Result<std::int64_t> waiting = store.ReceiptsWaiting(ctx, bridge_id);
  if (!waiting.Ok()) {
    s.problem = "the receipts cannot be counted: " + waiting.Err().Text();
    return s;
  }
  s.waiting = *waiting;
  return s;
}

void WriteStatus(base::JsonWriter& w, const Status& s) {
  w.BeginObject();
  w.Key("on").Bool(s.on);
  if (!s.series.empty()) w.Key("series").String(s.series);
  if (!s.block.empty()) w.Key("block").String(s.block);
  w.Key("numbersLeft").Int(s.numbers_left);
  w.Key("waiting").Int(s.waiting);
  if (!s.problem.empty()) w.Key("problem").String(s.problem);
  w.EndObject();
}

}  // namespace quarnel::fiscal
