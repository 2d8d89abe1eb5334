// Administration of the hospital directory: create (POST), update (PUT ?id=) and delete
// (DELETE ?id=). Replies are JSON objects; failures carry success false and a message.
// The stored rating belongs to the reviews and is never written here.
#include "core/json.hpp"
#include "core/text.hpp"
#include "db/sql.hpp"
#include "handlers/hospitals/hospitals.hpp"
#include "routes/route.hpp"

namespace pawlert {
namespace {

constexpr std::string_view kInsertHospital =
    "INSERT INTO hospitals (name, address, phone, latitude, longitude, is_24_hours, is_partner)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateHospital =
    "UPDATE hospitals SET name = ?, address = ?, phone = ?, latitude = ?, longitude = ?, is_24_hours = ?,"
    " is_partner = ? WHERE hospital_id = ?";
constexpr std::string_view kDeleteHospital = "DELETE FROM hospitals WHERE hospital_id = ?";

constexpr std::string_view kBadBody = "ข้อมูลโรงพยาบาลไม่ถูกต้อง";
constexpr std::string_view kMissingFields = "กรุณากรอกชื่อ ที่อยู่ และเบอร์โทรศัพท์";
constexpr std::string_view kBadId = "hospital_id ไม่ถูกต้อง";
constexpr std::string_view kNotFound = "ไม่พบโรงพยาบาล";

struct AdminHospitalRequest {
    std::string Name;
    std::string Address;
    std::string Phone;
    double Latitude = 0;
    double Longitude = 0;
    std::int64_t Is24Hours = 0;  // stored as sent: any integer
    std::int64_t IsPartner = 0;
    static constexpr std::string_view jsonName = "AdminHospitalRequest";
    json::Fields jsonFields() {
        return {{"name", &Name},         {"address", &Address},       {"phone", &Phone},
                {"latitude", &Latitude}, {"longitude", &Longitude},   {"is_24_hours", &Is24Hours},
                {"is_partner", &IsPartner}};
    }
};

void writeHospitalJSON(Context& ctx, int status, json::Map reply) { ctx.reply(std::move(reply), status); }

void hospitalDone(Context& ctx, int status, std::int64_t id, std::string_view message) {
    writeHospitalJSON(ctx, status, {{"hospital_id", id}, {"message", message}, {"success", true}});
}

// Decodes the body and checks the required fields (as sent, not trimmed). Returns false
// after answering.
bool readHospital(Context& ctx, AdminHospitalRequest& req) {
    if (!json::decodeInto(ctx.req.body.text(), req).empty()) {
        ctx.fail(400, kBadBody);
        return false;
    }
    if (req.Name.empty() || req.Address.empty() || req.Phone.empty()) {
        ctx.fail(400, kMissingFields);
        return false;
    }
    return true;
}

// The query id: a decimal integer of at least 1. Returns false after answering.
bool readHospitalId(Context& ctx, std::int64_t& id) {
    if (!parseInt(ctx.req.query("id"), id).empty() || id < 1) {
        ctx.fail(400, kBadId);
        return false;
    }
    return true;
}

core::Task<void> createHospital(Context& ctx) {
    AdminHospitalRequest req;
    if (!readHospital(ctx, req)) co_return;
    sql::Result res = co_await ctx.store().execute(kInsertHospital, req.Name, req.Address, req.Phone, req.Latitude,
                                          req.Longitude, req.Is24Hours, req.IsPartner);
    if (!res) co_return ctx.fail(500, "เพิ่มโรงพยาบาลไม่สำเร็จ: " + res.error);
    hospitalDone(ctx, 201, static_cast<std::int64_t>(res.insertId), "เพิ่มโรงพยาบาลสำเร็จ");
}

core::Task<void> updateHospital(Context& ctx) {
    std::int64_t id = 0;
    if (!readHospitalId(ctx, id)) co_return;
    AdminHospitalRequest req;
    if (!readHospital(ctx, req)) co_return;
    sql::Result res = co_await ctx.store().execute(kUpdateHospital, req.Name, req.Address, req.Phone, req.Latitude,
                                          req.Longitude, req.Is24Hours, req.IsPartner, id);
    if (!res) co_return ctx.fail(500, "แก้ไขโรงพยาบาลไม่สำเร็จ: " + res.error);
    // Matched, not changed: writing a hospital's own values again is a success.
    if (res.matched == 0) co_return ctx.fail(404, kNotFound);
    hospitalDone(ctx, 200, id, "แก้ไขข้อมูลโรงพยาบาลสำเร็จ");
}

core::Task<void> deleteHospital(Context& ctx) {
    std::int64_t id = 0;
    if (!readHospitalId(ctx, id)) co_return;
    sql::Result res = co_await ctx.store().execute(kDeleteHospital, id);
    if (!res) co_return ctx.fail(500, "ลบโรงพยาบาลไม่สำเร็จ: " + res.error);
    if (res.affected == 0) co_return ctx.fail(404, kNotFound);
    hospitalDone(ctx, 200, id, "ลบโรงพยาบาลสำเร็จ");
}

}  // namespace

// The route serves POST, PUT and DELETE; others are answered 405 before this runs.
core::Task<void> AdminHospitalCRUD(Context& ctx) {
    const std::string& method = ctx.req.method;
    if (method == "POST") {
        co_await createHospital(ctx);
    } else if (method == "PUT") {
        co_await updateHospital(ctx);
    } else if (method == "DELETE") {
        co_await deleteHospital(ctx);
    } else {
        ctx.fail(405, "Method not allowed");
    }
}

}  // namespace pawlert
