// ut_pack receipt: reads the receipt the board left on the stick
// (usb_tools_receipt.txt) with the receipt's one reader
// (common/signing/receipt_format.h), as text or as JSON for the page.
#pragma once

#include "common/signing/receipt_format.h"

class arguments; // options.h

// The receipt at path, whole, in a buffer of the heap (free it); null after
// saying why.
char* read_receipt(const char* path, int* length);

// The head of a receipt's text, its pieces pointing into text. 0 when the
// text is no receipt.
int read_receipt_head(const char* text, int length, receipt_head* head);

// ut_pack receipt [--json] RECEIPT
int cmd_receipt(const arguments& args);
