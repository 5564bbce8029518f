#include "intake.h"

#include <string.h>

#include "../../common/test_utility/test_utility.h"
#include "../data_ut.h"
#include "board_policy.h"
#include "receipt.h"
#include "signature_check.h"

void intake_begin(int version) {
    task_detected = 0;
    memset(&work_list, 0, sizeof(work_list));
    release_held_folder();
    signature_check_begin();
    receipt_begin(version);
    receipt_set_signature_source(signature_note);
    receipt_set_policy_source(board_receipt_facts);
}

void intake_end() {
    receipt_end();
    release_held_folder();
}
