// The output route table: four nodes, one per timeslot in use, of up to five routes each.
//
// Only the command task (and tear-down, once that task has stopped) runs these operations, so the table
// needs no lock. Destroying a route waits for its task to end and its channel to be released.

#include <new>

#include "audio.h"
#include "release_budget.h"

namespace {

constexpr int kNodes = 4;
constexpr int kRoutesPerNode = 5;

} // namespace

void AudioBase::OutRouteCmd(OUTPUT_ROUTE* parms)
{
    ReleaseBudget budget;
    if (parms->timeslot >= OUTROUTE_TIMESLOTS)
        return;

    if (parms->enable == 0) {
        if (OutRouteNode* node = GetNode(parms->timeslot))
            OutRouteRemove(node, parms->channel);
        return;
    }

    // A request no route can be built from is turned away before the table is touched: it evicts nothing.
    if (!OutputRoute::Streamable(parms))
        return;
    OutRouteNode* node = GetNode(parms->timeslot);
    if (!node) {
        node = LeastUsedNode();
        node->timeslot = parms->timeslot;
    }
    OutRouteAdd(node, parms);
}

void AudioBase::OutRouteClr()
{
    ReleaseBudget budget;
    for (int i = 0; i < kNodes; ++i)
        OutRouteRemove(&O_nodes[i], -1);
}

OutRouteNode* AudioBase::GetNode(int ts)
{
    for (int i = 0; i < kNodes; ++i)
        if (O_nodes[i].timeslot == ts)
            return &O_nodes[i];
    return nullptr;
}

OutRouteNode* AudioBase::LeastUsedNode()
{
    int minimum = kRoutesPerNode + 1;
    int chosen = 0;
    for (int i = 0; i < kNodes; ++i) {
        if (O_nodes[i].count < minimum) {
            minimum = O_nodes[i].count;
            chosen = i;
        }
    }
    OutRouteNode* node = &O_nodes[chosen];
    if (node->count != 0)
        OutRouteRemove(node, -1);
    return node;
}

void AudioBase::OutRouteAdd(OutRouteNode* node, OUTPUT_ROUTE* parms)
{
    ReleaseBudget budget;
    int entry = 0;
    while (entry < kRoutesPerNode && node->Objlist[entry])
        ++entry;
    if (entry == kRoutesPerNode) {
        // A full node gives up its last entry, whatever its channel; entries 0..3 live on.
        entry = kRoutesPerNode - 1;
        delete node->Objlist[entry];
        node->Objlist[entry] = nullptr;
        --node->count;
    }

    OutputRoute* route = new (std::nothrow) OutputRoute(parms);
    if (!route)
        return;
    // A route that cannot stream (a bad request, no buffer, no task) is not kept.
    if (!route->Started()) {
        delete route;
        return;
    }
    node->Objlist[entry] = route;
    ++node->count;
}

void AudioBase::OutRouteRemove(OutRouteNode* node, int chan)
{
    ReleaseBudget budget;
    for (int i = 0; i < kRoutesPerNode; ++i) {
        OutputRoute* route = node->Objlist[i];
        if (route && (chan == -1 || route->ChannelNo == chan)) {
            delete route;
            node->Objlist[i] = nullptr;
            --node->count;
        }
    }
}
