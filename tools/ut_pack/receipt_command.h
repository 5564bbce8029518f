// ut_pack receipt: reads the receipt the board left on the stick
// (usb_tools_receipt.txt) with the receipt's one reader
// (common/signing/receipt_format.h), as text or as JSON for the page.
#pragma once

class arguments; // options.h

// ut_pack receipt [--json] RECEIPT
int cmd_receipt(const arguments& args);
