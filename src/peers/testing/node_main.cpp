// A sibling node in a process of its own, for the tests that stop and continue a sibling
// (SIGSTOP, SIGCONT): it opens its store in DATA_DIR, takes the peer port 47613 of the network
// it runs in, knows one sibling, and runs until SIGTERM or SIGINT.
//
//   peers_test_node DATA_DIR ID KEY SIBLING_ID SIBLING_KEY SIBLING_ADDRESS
//
// KEY is the 64-byte pairing key and SIBLING_KEY the sibling's public key, both in standard
// Base64.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "base/base64.h"
#include "peers/node.h"
#include "store/store.h"

using namespace quarnel;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s DATA_DIR ID KEY SIBLING_ID SIBLING_KEY SIBLING_ADDRESS\n",
                 argv[0]);
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const base::Context background = base::Context::Background();
  auto store = store::Open(background, std::string(argv[1]) + "/bridge.db");
  auto key = base::Base64Decode(argv[3], base::Base64::kStd);
  if (!store.Ok() || !key.Ok()) {
    std::fprintf(stderr, "the store or the key cannot be used\n");
    return 1;
  }
  peers::StoreRoles roles(**store);
  peers::Config config{.bridge_id = argv[2],
                       .name = std::string("bridge ") + argv[2],
                       .key = *key,
                       .store = &roles,
                       .settings = &(*store)->Settings(),
                       .log = base::Logger()};
  auto node = peers::Node::New(std::move(config));
  auto sockets = peers::Listen(peers::kDefaultPeerPort);
  if (!node.Ok() || !sockets.Ok()) {
    std::fprintf(stderr, "the node or its port cannot be made\n");
    return 1;
  }
  (*node)->Open(std::move(sockets->tcp), std::move(sockets->udp), "");
  peers::Sibling sibling;
  sibling.id = argv[4];
  sibling.name = std::string("bridge ") + argv[4];
  sibling.public_key = argv[5];
  sibling.addresses = {argv[6]};
  (*node)->SetSiblings({sibling});

  const base::Context ctx = background.WithCancel();
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    ctx.Cancel();
  });
  (*node)->Run(ctx);
  waiter.join();
  return 0;
}
