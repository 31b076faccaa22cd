#pragma once

// Product and maker names shared by the dialogs, the tray program and the
// uninstaller. The client-name suffix begins with its own blank, so texts
// built from it carry two blanks between their words; that is intended.

#define PRODUCT_MAKER_NAME "VELTAN"
#define PRODUCT_CLIENT_SUFFIX " Dunvey"

namespace Product {

// The maker's name in capitals.
constexpr char kMakerName[] = PRODUCT_MAKER_NAME;

// The communication client's name suffix (leading blank included).
constexpr char kClientSuffix[] = PRODUCT_CLIENT_SUFFIX;

// The caption the dialogs show right of the maker's caption image.
constexpr char kCaptionText[] = " " PRODUCT_CLIENT_SUFFIX;

// The product's display name: maker, blank, suffix.
constexpr char kDisplayName[] = PRODUCT_MAKER_NAME " " PRODUCT_CLIENT_SUFFIX;

// The management web console, named by the dialogs' links (which only
// report a click; the receiver decides what to open).
constexpr char kConsoleUrl[] = "https://console.veltan.com";
constexpr char kConsoleHost[] = "console.veltan.com";

} // namespace Product
