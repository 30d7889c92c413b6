"""Telo from Python: the campaign of many track files on a Dask cluster,
through ROOT's distributed RDataFrame (see telo.campaign)."""

from .campaign import CampaignError, load_plan, run_campaign

__all__ = ["CampaignError", "load_plan", "run_campaign"]
