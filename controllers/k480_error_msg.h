#pragma once
// The error-message record every K480-family Format leaves in its first boot
// block: how the production ended, the drive's log and the setting INI it
// was made with.
#include <cstdint>
#include <string>

namespace qel::k480 {

constexpr uint32_t ERROR_MSG_TEXT_SIZE = 128;
constexpr uint32_t ERROR_MSG_LOG_OFFSET = 128;
constexpr uint32_t ERROR_MSG_LOG_SIZE = 6000;
constexpr uint32_t ERROR_MSG_INI_OFFSET = 6144;
constexpr uint32_t ERROR_MSG_INI_SIZE = 2048;
constexpr const char* TOOL_VERSION = "2.173";

// Fills the 8 KB record page. resultForm: the first line's format (tool
// version, time, code, message); the common form when null.
void BuildErrorMsgPage(uint8_t* page8192, uint8_t code, const char* message, const std::string& log,
                       const std::string& iniPath, const char* resultForm = nullptr);

}  // namespace qel::k480
