// The maps from drawing handles to the framework's objects that FromHandle answers from.
//
// An object that holds a handle (Attach, or a Create call) is entered in the permanent map,
// which all threads share. A handle without one gets a temporary object of the class asked
// for, kept per thread until the thread's idle clean-up (DeleteTemps) or its end; temporary
// objects let go of their handle before they go, so the handle itself is never deleted.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace mfc {

template <class H, class T>
class GdiHandleMap {
public:
    using SetHandle = void (*)(T& object, H handle);
    explicit GdiHandleMap(SetHandle setHandle) : setHandle_(setHandle) {}

    void SetPermanent(H handle, T* object) {
        std::lock_guard<std::mutex> guard(lock_);
        permanent_[handle] = object;
    }
    // Only the object the handle is entered for takes it out.
    void RemovePermanent(H handle, T* object) {
        std::lock_guard<std::mutex> guard(lock_);
        auto at = permanent_.find(handle);
        if (at != permanent_.end() && at->second == object) permanent_.erase(at);
    }

    T* FromPermanent(H handle) {
        std::lock_guard<std::mutex> guard(lock_);
        auto at = permanent_.find(handle);
        return at != permanent_.end() ? at->second : nullptr;
    }

    template <class U>
    U* FromHandle(H handle) {
        if (!handle) return nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto at = permanent_.find(handle);
            if (at != permanent_.end())
                if (U* object = dynamic_cast<U*>(at->second)) return object;
        }
        Temps& temps = ThreadTemps();
        auto& slot = temps.objects[{handle, std::type_index(typeid(U))}];
        if (!slot) {
            slot = std::make_unique<U>();
            setHandle_(*slot, handle);
        }
        return static_cast<U*>(slot.get());
    }

    void DeleteTemps() { ThreadTemps().Clear(setHandle_); }

private:
    struct Temps {
        SetHandle setHandle = nullptr;
        std::map<std::pair<H, std::type_index>, std::unique_ptr<T>> objects;
        void Clear(SetHandle release) {
            for (auto& [key, object] : objects) release(*object, nullptr);
            objects.clear();
        }
        ~Temps() {
            if (setHandle) Clear(setHandle);
        }
    };
    Temps& ThreadTemps() {
        // One set per thread and map; maps are process-wide singletons, so keying by map is
        // not needed.
        static thread_local Temps temps;
        temps.setHandle = setHandle_;
        return temps;
    }

    SetHandle setHandle_;
    std::mutex lock_;
    std::unordered_map<H, T*> permanent_;
};

}  // namespace mfc
