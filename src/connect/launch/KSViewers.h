// The viewer factory and the discovery of installed viewers.
#pragma once
#include "connect/launch/IKSRemoteViewer.h"
#include "shared/broker/records/KSViewerInfo.h"
#include "shared/foundation/KSList.h"

#include <memory>

// A new viewer of the type's class (nothing initialised), or null for a type without one.
std::shared_ptr<IKSRemoteViewer> KSCreateViewer(const KSViewerType& type);
// The viewer that serves the type: any other installed VNC viewer serves a VNC resource.
std::shared_ptr<IKSRemoteViewer> KSGetViewerForType(const KSViewerType& type, bool silent);
// Empties the list and fills it with every installed viewer, in probing order.
void KSFindViewers(CKSList<KSVIEWERINFO>& viewers);
void KSLogViewers(const CKSList<KSVIEWERINFO>& viewers);
