#pragma once

// Threads that carry keys from one machine to the other sleep almost all the time and have
// little to do when they wake; what counts is how soon they run after waking.
namespace vendaro::input {

// Asks the scheduler for a short time slice for the calling thread, keeping its policy and
// nice value. The fair scheduler of newer kernels runs such a thread sooner after it wakes,
// ahead of busy threads with longer slices; kernels without the hint refuse it, which is fine.
void ask_for_quick_wakes();

}  // namespace vendaro::input
