// Failures, status texts and the driver session.
#include "tool.h"

namespace xdbtool {

std::string
status_text(int32_t status)
{
    char text[256] = {};
    // The library keeps warnings 201..213 under their number less 200.
    int32_t code = (status >= 201 && status <= 213) ? status - 200 : status;
    XDBGetMsgFromResource(code, text);
    return std::string(text) + " (" + std::to_string(status) + ")";
}

void
fail(const std::string& file, const std::string& message, int exit_status)
{
    throw Failure{file, message, exit_status};
}

void
fail_status(const std::string& file, int32_t status, int exit_status)
{
    fail(file, status_text(status), exit_status);
}

int32_t
check(const std::string& file, int32_t status)
{
    if (status < 0)
        fail_status(file, status);
    return status;
}

DriverSession::DriverSession()
{
    int32_t status = XDBInitXbase(0);
    if (status < 0)
        fail_status("xdb", status);
}

DriverSession::~DriverSession()
{
    XDBTermXbase(0);
}

}  // namespace xdbtool
