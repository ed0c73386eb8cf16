// The test-kit layer: end-to-end tests as a short set-up plus the scenario.
// Above hostkit::Host (hostkit.h: hosts in namespaces, links, switches) it gives
//
//   hubd_host.h   kit::HubdHost  a host with a route file and hubd; its event
//                                log, session table and queues as structures
//                 kit::HostPair  two hubd hosts on a link (A calls HOSTB)
//                 kit::HubLan    hubd hosts on one switch
//                 kit::HubdTest  a fixture with one hubd host
//   kit_raw.h     kit::Ipc, kit::IpcRaw  hubd's queue, replies as vys_ipc.h layouts
//                 kit::ScCall            raw bytes to a listening endpoint
//   kit_peer.h    kit::Peer, kit::Script a scripted outside party over TCP
//   kit_child.h   kit::InHost, kit::Child  gtest checks inside forked children
//   zdx_term.h    kit::ZdxTerm   the terminal side of ZDX
//                 kit::ConnectAccepted   a TCP connect that takes the accept block
//   kit_termhost.h kit::ThHub    termhost started on a connection as hubd starts it
//
// A new end-to-end test:
//   class MyE2E : public ::testing::Test {
//   protected:
//       void SetUp() override
//       {
//           if (std::string why = hostkit::Unusable(); !why.empty()) GTEST_SKIP() << why;
//           ASSERT_TRUE(pair.Start({"10.77.30", 7501}));
//           ASSERT_TRUE(pair.StartHubds());
//       }
//       kit::HostPair pair;
//   };
//   TEST_F(MyE2E, Scenario) { ... pair.a.Run({...}) ... EXPECT_TRUE(pair.b.SessionsFreed()); }
//
// In CMake: include(${PROJECT_SOURCE_DIR}/tests/kit/hostkit.cmake) and
// vys_e2e_test(name sources...): the program links the kit and hubd's
// headers, and every host it starts has its event logs scanned when it
// stops: error lines the test did not name with ExpectErrors fail it.
#pragma once

#include "hostkit.h"
#include "hubd_host.h"
#include "kit_child.h"
#include "kit_peer.h"
#include "kit_raw.h"
#include "kit_termhost.h"
#include "zdx_term.h"
