// How the queue transport puts a spooler's status bits into words: why a queue keeps from
// printing or holds its jobs, and what a job's bits, text and pages say. Pure functions over
// the spooler's records; safe from any thread.
#pragma once

#include <string>

#include "winspool/winspool.h"

namespace quarnel::printers {

// The texts of a queue's state that keep it from printing, joined with ", "; empty when none.
std::string queueStoppedText(const winspool::Printer& p);

// Why a queue holds its jobs: `queueStoppedText`, else paper or door trouble, else empty.
std::string queueHoldingText(const winspool::Printer& p);

// A job's status bits, text and pages in words ("waiting; 0 of 0 pages").
std::string jobWords(const winspool::Job& job);

}  // namespace quarnel::printers
