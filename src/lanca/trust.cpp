// Putting the bridge's current root into this PC's trust store, taking its earlier roots or all of
// them out, and telling whether a root is there.
#include "lanca/trust.h"

#include <algorithm>

#include "lanca/authority.h"

namespace quarnel::lanca {

// The new root goes in before the old ones come out, so a failed add leaves the store as it was.
base::Status Trust(TrustStore& store, const Bytes& root) {
  if (root.empty()) return base::Error("there is no root certificate to trust");
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Bytes> held, store.Held());
  bool changed = false;
  // Certificates are compared as whole DER byte strings.
  if (std::find(held.begin(), held.end(), root) == held.end()) {
    const base::Status added = store.Add(root);
    if (!added.Ok()) {
      return base::Wrap(added.Err(),
                        "the root certificate could not be put into the machine's trust store "
                        "(root rights are needed)");
    }
    changed = true;
  }
  base::Status result;
  for (const Bytes& stale : Stale(held, root)) {
    const base::Status removed = store.Remove(stale);
    if (removed.Ok()) {
      changed = true;
    } else {
      // A later failure replaces an earlier one: if the first and third of three removals fail,
      // the third's error is returned.
      result = base::Wrap(removed.Err(),
                          "an earlier root of the bridge could not be taken out of the machine's "
                          "trust store");
    }
  }
  // Told even when a removal failed, since other changes may have gone through. A repeated call
  // that finds nothing to do stays silent.
  if (changed) store.Changed();
  return result;
}

base::Status Untrust(TrustStore& store) {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Bytes> held, store.Held());
  bool changed = false;
  base::Status result;
  // `Trust` names a root to keep here; this call names none.
  for (const Bytes& ours : Stale(held, {})) {
    const base::Status removed = store.Remove(ours);
    if (removed.Ok()) {
      changed = true;
    } else {
      result = base::Wrap(removed.Err(),
                          "the bridge's root certificate could not be taken out of the machine's "
                          "trust store (root rights are needed)");
    }
  }
  if (changed) store.Changed();
  return result;
}

// An empty `root` is an error, not false, so a caller can tell "nothing to look for" from "not in
// the store".
base::Result<bool> Trusted(TrustStore& store, const Bytes& root) {
  if (root.empty()) return base::Error("there is no certificate to look for");
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Bytes> held, store.Held());
  return std::find(held.begin(), held.end(), root) != held.end();
}

}  // namespace quarnel::lanca
