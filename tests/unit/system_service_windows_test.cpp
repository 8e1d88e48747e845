// What the service control manager hears: which controls stop the server (and under which name, the one
// the stop line carries), and the states reported from start to stop. A real manager can only be asked
// what it last heard; here every report is kept, so a stop that goes back to "running", a checkpoint that
// stands still or an exit code lost on the way shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_service_windows.h"

namespace kivo::platform {
namespace {

TEST(ServiceControl, StopAndShutdownStartTheStopOthersDoNot) {
  struct Case {
    DWORD control;
    DWORD result;
    const char* stop_name;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, "service stop"},
      {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, "shutdown"},
      {SERVICE_CONTROL_PRESHUTDOWN, NO_ERROR, "shutdown"},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, nullptr},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
      {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
      {200, ERROR_CALL_NOT_IMPLEMENTED, nullptr},  // a service's own control code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    const ControlAnswer answer = answer_control(c.control);
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.stop_name == nullptr ? std::string("(none)") : std::string(answer.stop_name),
              c.stop_name == nullptr ? std::string("(none)") : std::string(c.stop_name));
  }
}

struct Heard {
  std::vector<SERVICE_STATUS> all;
  ServiceStatusReports reports{[this](const SERVICE_STATUS& s) { all.push_back(s); }};
};

TEST(ServiceStatusReports, StartRunStopWithMovingCheckpointsThenStoppedCleanly) {
  Heard heard;
  heard.reports.starting();
  heard.reports.running();
  ASSERT_TRUE(heard.reports.stopping());
  ASSERT_TRUE(heard.reports.stopping());  // the ticker while work finishes
  ASSERT_TRUE(heard.reports.stopping());  // or the manager asking again
  heard.reports.stopped(0);
  ASSERT_EQ(heard.all.size(), 6u);
  for (const SERVICE_STATUS& s : heard.all) EXPECT_EQ(s.dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});

  EXPECT_EQ(heard.all[0].dwCurrentState, DWORD{SERVICE_START_PENDING});
  EXPECT_EQ(heard.all[0].dwControlsAccepted, 0u);
  EXPECT_GT(heard.all[0].dwWaitHint, 0u);

  EXPECT_EQ(heard.all[1].dwCurrentState, DWORD{SERVICE_RUNNING});
  EXPECT_EQ(heard.all[1].dwControlsAccepted,
            DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN});

  DWORD checkpoint = 0;
  for (int i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard.all[i].dwCurrentState, DWORD{SERVICE_STOP_PENDING});
    EXPECT_EQ(heard.all[i].dwControlsAccepted, 0u);
    EXPECT_GT(heard.all[i].dwWaitHint, 0u);
    EXPECT_GT(heard.all[i].dwCheckPoint, checkpoint);
    checkpoint = heard.all[i].dwCheckPoint;
  }

  EXPECT_EQ(heard.all[5].dwCurrentState, DWORD{SERVICE_STOPPED});
  EXPECT_EQ(heard.all[5].dwWin32ExitCode, DWORD{NO_ERROR});
  EXPECT_EQ(heard.all[5].dwServiceSpecificExitCode, 0u);
}

TEST(ServiceStatusReports, AnUnfinishedStopOrFailedStartEndsWithTheServicesOwnExitCode) {
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "stop cut off" : "start-up failed");
    Heard heard;
    heard.reports.starting();
    if (started) {
      heard.reports.running();
      heard.reports.stopping();
    }
    heard.reports.stopped(1);
    ASSERT_FALSE(heard.all.empty());
    EXPECT_EQ(heard.all.back().dwCurrentState, DWORD{SERVICE_STOPPED});
    EXPECT_EQ(heard.all.back().dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
    EXPECT_EQ(heard.all.back().dwServiceSpecificExitCode, 1u);
  }
}

TEST(ServiceStatusReports, NothingIsReportedOnceStopped) {
  Heard heard;
  heard.reports.starting();
  heard.reports.running();
  heard.reports.stopping();
  heard.reports.stopped(0);
  const std::size_t heard_before = heard.all.size();
  EXPECT_FALSE(heard.reports.stopping());  // the ticker ends here
  heard.reports.running();
  heard.reports.stopped(1);  // the process ends after the stop reported its own status
  EXPECT_EQ(heard.all.size(), heard_before);
  EXPECT_EQ(heard.all.back().dwWin32ExitCode, DWORD{NO_ERROR});
}

TEST(ServiceStatusReports, AStopNeverGoesBackToRunning) {
  Heard heard;
  heard.reports.starting();
  heard.reports.running();
  heard.reports.stopping();
  heard.reports.running();  // start-up's report coming after an early stop
  heard.reports.again();
  EXPECT_EQ(heard.all.back().dwCurrentState, DWORD{SERVICE_STOP_PENDING});
}

}  // namespace
}  // namespace kivo::platform
