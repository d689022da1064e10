#include <gtest/gtest.h>

#include "render/tools/stateManagement/config/tool_style.h"
#include "tool_service_gl_support.h"

namespace {

// Once a test of this program has started the tool service, its listeners put every stack and
// MPR viewport enabled later into the service's groups, ahead of any group a later test builds
// for the same viewport, and its default styles recolour every later annotation. Every test
// therefore starts and ends without those groups and with the framework's own default styles; a
// test that wants the service's set-up builds it afresh (startToolServiceWithFreshGroups).
class ToolServiceIsolation : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest&) override
    {
        frameworkStyles = render::tools::stateManagement::config::toolStyle().getDefaultToolStyles();
    }
    void OnTestStart(const testing::TestInfo&) override { reset(); }
    void OnTestEnd(const testing::TestInfo&) override { reset(); }

    void reset()
    {
        velmora::test::gl::dropToolServiceGroups();
        render::tools::stateManagement::config::toolStyle().setDefaultToolStyles(frameworkStyles);
    }

    render::tools::ToolStyleConfig frameworkStyles;
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ToolServiceIsolation);
    return true;
}();

} // namespace
