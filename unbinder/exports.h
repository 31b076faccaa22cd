#pragma once

// The functions an outside uninstaller calls, by their plain names.
//   caUninstall(dir): 0 when the uninstall of the installation in dir may
//     go ahead, 5 when it was not confirmed (or dir is not an absolute folder).
//   isEnrolled(dir): whether the settings in dir name a server and a device
//     token.
// dir is the platform's zero-terminated wide string.
extern "C" {
__attribute__((visibility("default"))) int caUninstall(const wchar_t *dir);
__attribute__((visibility("default"))) bool isEnrolled(const wchar_t *dir);
}
